// Ruby member calls and mixins, and Pascal calls of inherited methods, over
// small hand-built runs.
#include <gtest/gtest.h>

#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/ruby_resolution.hpp"
#include "member_world.hpp"

namespace {

using kelvora::testing::MemberCase;
using kelvora::testing::run_member_cases;
namespace r = kelvora::resolution;

// Nodes are written id=label@file. A class label is its full constant path, a method label starts
// with a dot and ends in "()". The trailing blank matters, since cases append further nodes
// directly.
const std::string RB_NODES =
    "fp=proc.rb@proc.rb app=App@proc.rb bil=App::Billing@proc.rb pr=App::Billing::Processor@proc.rb "
    "charge=.charge!()@proc.rb valid=.valid?()@proc.rb fu=use.rb@use.rb user=User@use.rb go=.go()@use.rb ";
// Edges are written source>target:relation. The "method" edges tell which class owns a method:
// charge! and valid? belong to Processor, and go, the caller in most cases, to User.
const std::string RB_EDGES =
    "fp>app:contains app>bil:contains bil>pr:contains pr>charge:method pr>valid:method fu>user:contains "
    "user>go:method ";

// A constant receiver falls back to its class when the method is missing, as refund does, while a
// variable typed through receiver_type then gets no edge. The name must be unique among classes,
// so a second Processor or a constant PROCESSOR stops the binding.
TEST(RubyMemberCalls, ConstantAndTypedReceivers) {
  // A call reads caller|receiver|callee|file|line, with optional key=value parts after it. For
  // go|Processor|new the receiver matches the last segment of App::Billing::Processor, whose id is
  // pr, so go>pr:calls is expected. An empty list means that no edge may be added.
  const std::vector<MemberCase> cases = {
      {"new on the one class of that name", RB_NODES, RB_EDGES, "go|Processor|new|use.rb|L3", {"go>pr:calls:E"}},
      {"a class of another language owning a method shares the key", RB_NODES + "pr2=Processor@o.py m2=.run()@o.py",
       RB_EDGES + "pr2>m2:method", "go|Processor|new|use.rb|L3", {}},
      {"a Ruby constant makes the name ambiguous", RB_NODES + "c=PROCESSOR@use.rb", RB_EDGES,
       "go|Processor|new|use.rb|L3", {}},
      {"a constant whose class lacks the method binds to the class", RB_NODES, RB_EDGES,
       "go|Processor|refund|use.rb|L4", {"go>pr:calls:E"}},
      {"method names match exactly, suffix included", RB_NODES, RB_EDGES,
       "go|Processor|charge!|use.rb|L4 go|Processor|valid?|use.rb|L5", {"go>charge:calls:E", "go>valid:calls:E"}},
      {"a name without its bang is another method", RB_NODES, RB_EDGES, "go|Processor|charge|use.rb|L4",
       {"go>pr:calls:E"}},
      {"a constant path ending in the written segments", RB_NODES, RB_EDGES,
       "go|Billing::Processor|charge!|use.rb|L5", {"go>charge:calls:E"}},
      {"a leading :: must match the whole path", RB_NODES, RB_EDGES,
       "go|::Billing::Processor|charge!|use.rb|L5 go|::App::Billing::Processor|valid?|use.rb|L6",
       {"go>valid:calls:E"}},
      {"a path sharing only its last segment", RB_NODES + "tb=Thing::Base@t.rb", RB_EDGES,
       "go|ActiveRecord::Base|save|use.rb|L5", {}},
      {"a variable typed by its new binding", RB_NODES, RB_EDGES,
       "go|p|charge!|use.rb|L6|receiver_type=Processor", {"go>charge:calls:E"}},
      {"a typed variable calling a method its class lacks", RB_NODES, RB_EDGES,
       "go|p|refund|use.rb|L6|receiver_type=Processor", {}},
      {"an untyped variable", RB_NODES, RB_EDGES, "go|p|charge!|use.rb|L6", {}},
      {"calls of a capitalised suffix are not read", RB_NODES, RB_EDGES, "go|Processor|new|USE.RB|L3", {}},
      {"calls of a rake file are", RB_NODES, RB_EDGES, "go|Processor|new|tasks.rake|L3", {"go>pr:calls:E"}},
      {"no edge to the caller", RB_NODES, RB_EDGES, "go|User|go|use.rb|L3", {}},
      {"an existing edge of any relation", RB_NODES, RB_EDGES + "go>pr:references", "go|Processor|new|use.rb|L3", {}},
  };
  run_member_cases(r::resolve_ruby_member_calls, cases);
}

// M exists at the top, in A and in A::B, so taking one away shows where the search goes next.
const std::string MX_NODES = "fm=m.rb@m.rb a=A@m.rb ab=A::B@m.rb abm=A::B::M@m.rb am=A::M@m.rb m=M@m.rb ";

// The nesting is read from the labels: these cases have no "contains" edges at all. From A::B, the
// name M is tried as A::B::M, then A::M, then M, and the first level with a match decides, even if
// it has two and so binds nothing.
TEST(RubyMemberCalls, Mixins) {
  // The last segment alone is tried only at the end and only for a relative name: N reaches X::N,
  // ::N does not. In the last case the call on L1 comes before the mixin on L2, yet the mixin edge
  // is added first and then blocks a second edge between k and q.
  const std::vector<MemberCase> cases = {
      {"the nearest nesting level first", MX_NODES, "", "ab|-|M|m.rb|L2|mixin=1", {"ab>abm:mixes_in:E"}},
      {"then outwards", "fm=m.rb@m.rb a=A@m.rb ab=A::B@m.rb am=A::M@m.rb m=M@m.rb", "", "ab|-|M|m.rb|L2|mixin=1",
       {"ab>am:mixes_in:E"}},
      {"then bare", "fm=m.rb@m.rb a=A@m.rb ab=A::B@m.rb m=M@m.rb", "", "ab|-|M|m.rb|L2|mixin=1", {"ab>m:mixes_in:E"}},
      {"two matches at the nearest level end the search", MX_NODES + "abm2=A::B::M@n.rb", "",
       "ab|-|M|m.rb|L2|mixin=1", {}},
      {"an absolute reference matches the whole path", MX_NODES, "", "ab|-|::M|m.rb|L2|mixin=1 ab|-|::A::M|m.rb|L3|mixin=1",
       {"ab>m:mixes_in:E", "ab>am:mixes_in:E"}},
      {"a nested reference from the nesting", MX_NODES, "", "a|-|B::M|m.rb|L2|mixin=1", {"a>abm:mixes_in:E"}},
      {"a last segment as the last resort", MX_NODES + "xn=X::N@m.rb", "", "ab|-|N|m.rb|L2|mixin=1 a|-|::N|m.rb|L3|mixin=1",
       {"ab>xn:mixes_in:E"}},
      {"a caller that is no node tries the bare path", MX_NODES, "", "ghost|-|M|m.rb|L2|mixin=1",
       {"ghost>m:mixes_in:E"}},
      {"mixins come before member calls", "fm=m.rb@m.rb k=K@m.rb q=Q@m.rb", "", "k|Q|new|m.rb|L1 k|-|Q|m.rb|L2|mixin=1",
       {"k>q:mixes_in:E"}},
  };
  run_member_cases(r::resolve_ruby_member_calls, cases);
}

TEST(RubyMemberCalls, BareConstantPattern) {
  for (const char* yes : {"A", "Foo", "App::Billing::Processor", "X9_y"})
    EXPECT_TRUE(r::detail::matches_bare_constant(yes)) << yes;
  // A leading "::" fails here, although member calls accept it in a receiver. The string with byte
  // escapes begins outside ASCII, so only A to Z may open a segment.
  for (const char* no : {"", "foo", "::Foo", "Foo::", "Foo::bar", "Foo:Bar", "\xC3\x89t\xC3\xA9", "Foo Bar", "Foo.new"})
    EXPECT_FALSE(r::detail::matches_bare_constant(no)) << no;
}

// The same method name occurs in several spellings because Pascal ignores case. Helper has no
// owning class, and TMid's two methods differ in case alone.
const std::string PAS_NODES =
    "fb=base.pas@base.pas tb=TBase@base.pas dw=DoWork()@base.pas fc=child.pas@child.pas tc=TChild@child.pas "
    "run=Run()@child.pas own=Own()@child.pas free=Helper()@child.pas "
    "tm=TMid@mid.pas dw2=DoWork()@mid.pas dw3=dowork()@mid.pas ta=TA@a.pas tz=TZ@z.pas dwz=DOWORK()@z.pas ";
// Only ownership is given here; each case adds its own "inherits" edges and the owners of dw2, dw3
// and dwz.
const std::string PAS_METHODS = "tb>dw:method tc>run:method tc>own:method ";

// The search starts at the bases of the class that owns the caller and goes outwards level by
// level. The first base with a method of that name ends it, and two such methods there give no
// edge instead of a look further up.
TEST(PascalInheritedCalls, Cases) {
  const std::string call = "run|-|dowork|child.pas|L11|member=none";
  // In the breadth-first case TChild inherits TA and TB, and TA inherits TZ. TZ has DOWORK, but TB
  // is one step away and TZ two, so DoWork of TB wins although TA is listed first. In the cycle
  // case each base must be visited once, or the search for a missing name would not end.
  const std::vector<MemberCase> cases = {
      {"a method of a base in another unit, whatever its case", PAS_NODES, PAS_METHODS + "tc>tb:inherits", call,
       {"run>dw:calls:E"}},
      {"the nearest base holding two methods of the name decides", PAS_NODES,
       PAS_METHODS + "tc>tm:inherits tm>tb:inherits tm>dw2:method tm>dw3:method", call, {}},
      {"the nearest base holding one wins over a farther one", PAS_NODES,
       PAS_METHODS + "tc>tm:inherits tm>tb:inherits tm>dw2:method", call, {"run>dw2:calls:E"}},
      {"breadth first: a direct base before a base's base", PAS_NODES,
       PAS_METHODS + "tc>ta:inherits tc>tb:inherits ta>tz:inherits tz>dwz:method", call, {"run>dw:calls:E"}},
      {"a free procedure is not bound", PAS_NODES, PAS_METHODS + "tc>tb:inherits",
       "free|-|dowork|child.pas|L20|member=none", {}},
      {"the caller's own class is not searched", PAS_NODES, PAS_METHODS + "tc>tb:inherits",
       "run|-|own|child.pas|L12|member=none", {}},
      {"a pair the direct-call pass already bound", PAS_NODES, PAS_METHODS + "tc>tb:inherits run>dw:calls", call, {}},
      {"a capitalised suffix and a program file are not read", PAS_NODES, PAS_METHODS + "tc>tb:inherits",
       "run|-|dowork|CHILD.PAS|L11|member=none run|-|dowork|prog.lpr|L3|member=none", {}},
      {"every Pascal suffix is read", PAS_NODES, PAS_METHODS + "tc>tb:inherits",
       "run|-|dowork|x.inc|L11|member=none", {"run>dw:calls:E"}},
      {"a cycle of bases ends", PAS_NODES, PAS_METHODS + "tc>tb:inherits tb>tc:inherits",
       "run|-|missing|child.pas|L11|member=none", {}},
      {"no base at all", PAS_NODES, PAS_METHODS, call, {}},
  };
  run_member_cases(r::resolve_pascal_inherited_calls, cases);
}

}  // namespace

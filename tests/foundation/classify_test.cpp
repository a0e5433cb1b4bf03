// File classification: manifest names, suffixes, first-line interpreters, the
// paper heuristic and the sensitive-file test.
#include "kelvora/foundation/classify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"

namespace {

using kelvora::foundation::classify_file;
using kelvora::foundation::FileType;
using kelvora::testing::TempTree;
namespace detail = kelvora::foundation::detail;

std::string show(const std::optional<FileType>& t) {
  return t ? std::string(kelvora::foundation::file_type_value(*t)) : std::string("<none>");
}

// The order is part of the contract: the list is compared element by element, so reordering
// FILE_TYPES fails here even when each value keeps its text.
TEST(FileTypeTest, ValuesInRecordOrder) {
  std::vector<std::string> values;
  for (FileType t : kelvora::foundation::FILE_TYPES) values.emplace_back(kelvora::foundation::file_type_value(t));
  EXPECT_EQ(values, (std::vector<std::string>{"code", "document", "paper", "image", "video"}));
  EXPECT_TRUE(FileType::PAPER == "paper");
  EXPECT_EQ(kelvora::foundation::file_type_from_value("video"), FileType::VIDEO);
  // The lookup is case-sensitive, unlike the suffix match, and an unknown value gives an empty
  // optional.
  EXPECT_EQ(kelvora::foundation::file_type_from_value("Video"), std::nullopt);
}

// One file to create and the type it must get; an empty expected value means that the file is left
// unclassified.
struct ClassifyCase {
  std::string path;
  std::string content;
  std::optional<FileType> expected;
};

TEST(ClassifyFileTest, ByNameSuffixAndFirstLine) {
  // Holds three paper signals: "Abstract", "arXiv" and "[12]". The two-signals.md row lacks the
  // bracketed number and stays a document, so the two rows together pin the threshold at three.
  const std::string paper_md = "Abstract\nWe build on arXiv work [12].\n";
  // Near-identical rows show which rule decides: Cargo.toml is code by its full name, while
  // settings.toml with the same suffix is nothing. blob.py passes an explicit length of 4 because
  // its leading NUL byte would otherwise end the literal at once.
  const std::vector<ClassifyCase> cases = {
      {"pyproject.toml", "[project]\n", FileType::CODE},
      {"Cargo.toml", "[package]\n", FileType::CODE},
      {"apm.yml", "name: x\n", FileType::CODE},  // manifest name before the document suffix
      {"go.mod", "module x\n", FileType::CODE},
      {"settings.toml", "a = 1\n", std::nullopt},
      {"views/home.blade.php", "<div/>", FileType::CODE},
      {"Makefile", "all:\n\tcc x.c\n", std::nullopt},
      {"tool", "#!/usr/bin/env -S python3 -u\nprint(1)\n", FileType::CODE},
      {"tool-unknown-opt", "#!/usr/bin/env --frobnicate python3\n", std::nullopt},
      {"tool-ruby32", "#!/usr/bin/ruby3.2\n", std::nullopt},
      {"tool-perl", "#!/usr/bin/perl -w\n", FileType::CODE},  // listed although no extractor takes it
      {".bashrc", "#!/bin/bash\nalias x=y\n", FileType::CODE},  // a leading dot is no suffix
      {"trailing.", "#!/bin/sh\n", FileType::CODE},              // nor is a final dot
      {"empty", "", std::nullopt},
      {"notes.TXT", "hello\n", FileType::DOCUMENT},
      {"solver.F90", "program x\n", FileType::CODE},
      {"conf.json", "{}", FileType::CODE},
      {"ci.yml", "on: push\n", FileType::DOCUMENT},
      {"blob.py", std::string("\x00\xff\xfe\x01", 4) + "binary", FileType::CODE},
      {"guide.pdf", "%PDF-1.4", FileType::PAPER},
      {"Assets.xcassets/icon.pdf", "%PDF-1.4", std::nullopt},
      {"Art/AppIcon.imageset/icon.pdf", "%PDF-1.4", std::nullopt},
      {"Art/AppIcon.IMAGESET/icon.pdf", "%PDF-1.4", FileType::PAPER},  // markers are case-sensitive
      {"logo.PNG", "png", FileType::IMAGE},
      {"paper.md", paper_md, FileType::PAPER},
      {"two-signals.md", "Abstract\nSee arXiv for more.\n", FileType::DOCUMENT},
      {"report.docx", "PK", FileType::DOCUMENT},
      {"budget.gsheet", "{}", FileType::DOCUMENT},
      {"talk.mp4", "", FileType::VIDEO},
      {"bundle.zip", "PK", std::nullopt},
  };
  TempTree tree;
  // The whole tree is written before the first classification, so each file is judged with its
  // neighbours already in place.
  for (const auto& c : cases) tree.write(c.path, c.content);
  for (const auto& c : cases) EXPECT_EQ(show(classify_file(tree.path(c.path))), show(c.expected)) << c.path;
}

TEST(ClassifyFileTest, HostileInputs) {
  TempTree tree;
  // A file name that is not valid UTF-8, with and without a code suffix.
  const std::string bad_py = tree.write("bad\xff\xfe.py", "x = 1\n");
  // With no suffix to go by, the type has to come from the first line, which means the file must
  // be opened through its undecodable name.
  const std::string bad_script = tree.write("run\xff", "#!/bin/sh\necho\n");
  EXPECT_EQ(classify_file(bad_py), FileType::CODE);
  EXPECT_EQ(classify_file(bad_script), FileType::CODE);

  // A first line far beyond the sniffing window: only its start is read.
  const std::string huge = tree.write("huge", "#!/bin/sh " + std::string(1 << 20, 'x'));
  // The name ends at the blank after "sh", well inside the window, so cutting off the million
  // filler characters does not change it.
  EXPECT_EQ(detail::shebang_interpreter(huge), "sh");

  // Folders and missing files are never read as files.
  EXPECT_EQ(classify_file(tree.mkdir("folder")), std::nullopt);
  // A known suffix settles the type without looking at what the path is, so even a folder named
  // like a source file is code.
  EXPECT_EQ(classify_file(tree.mkdir("pkg.py")), FileType::CODE);
  // The paper check cannot read a missing file and says no, which leaves the document type that
  // the suffix gives.
  EXPECT_EQ(classify_file(tree.path("missing.md")), FileType::DOCUMENT);
  EXPECT_EQ(classify_file(tree.path("missing")), std::nullopt);

  // A named pipe without a writer must not block the first-line read.
  const std::string fifo = tree.path("pipe");
  // Must be an ASSERT: without the pipe, the checks below would pass on a missing path and prove
  // nothing. Opening a pipe for reading normally waits for a writer, so a regression here shows up
  // as a hanging test, not as a failed expectation.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(classify_file(fifo), std::nullopt);
  EXPECT_FALSE(detail::looks_like_paper(fifo));
}

// The line is given without its newline, which the test adds; an empty interpreter means that no
// name could be derived.
struct ShebangCase {
  std::string first_line;
  std::optional<std::string> interpreter;
};

// The name is the last path component of the command word. For env, options and assignments are
// skipped first, and some options take a value with them: in "-u VAR python3" the word VAR belongs
// to -u, so python3 is the command. An unknown option gives no result, since it is unclear whether
// the next word is its value.
TEST(ShebangTest, InterpreterOfFirstLine) {
  const std::vector<ShebangCase> cases = {
      {"#!/usr/local/bin/node", "node"},
      {"#!/bin/bash\r", "bash"},
      {"#! /bin/sh -e", "sh"},
      {"#!python3 # not a comment", "python3"},
      {"#!'/opt/my tools/bin/perl' -w", "perl"},  // a quoted path with blanks stays one word
      {"#!/opt/my tools/bin/perl", "my"},
      {"#!/usr/bin/\xff\xfe/python3", "python3"},
      {"#!/usr/bin/env python3", "python3"},
      {"#!/usr/bin/env -S python3 -u", "python3"},
      {"#!/usr/bin/env -i bash", "bash"},
      {"#!/usr/bin/env -u VAR python3", "python3"},
      {"#!/usr/bin/env -C /tmp python3", "python3"},
      {"#!/usr/bin/env -P /bin python3", "python3"},
      {"#!/usr/bin/env DEBUG=1 python3", "python3"},
      {"#!/usr/bin/env -uVAR -C/tmp python3", "python3"},
      {"#!/usr/bin/env --unset=A --chdir=/x --argv0=y ruby", "ruby"},
      {"#!/usr/bin/env --ignore-signal=INT --default-signal -0 -v - node", "node"},
      {"#!/usr/bin/env -- /usr/bin/python3", "python3"},
      {"#!/usr/bin/env -Spython3 -u", "python3"},
      {"#!/usr/bin/env -vS python3", "python3"},
      {"#!/usr/bin/env --split-string=python3 -u", "python3"},
      {"#!/usr/bin/env --split-string 'lua -e x'", "lua"},
      {"#!/usr/bin/env -S -i  zsh", "zsh"},
      {"#!/usr/bin/ruby3.2", "ruby3.2"},
      {"#!/usr/bin/env -S -S python3", std::nullopt},  // a second split form is not followed
      {"#!/usr/bin/env -S --split-string=python3", std::nullopt},
      {"#!/usr/bin/env --frobnicate python3", std::nullopt},
      {"#!/usr/bin/env -u", std::nullopt},
      {"#!/usr/bin/env -S", std::nullopt},
      {"#!/usr/bin/env --split-string", std::nullopt},
      {"#!/usr/bin/env FOO=1", std::nullopt},
      {"#!/usr/bin/env", std::nullopt},
      {"#!/usr/bin/env 'python3", std::nullopt},
      {"#!/bin/sh\\", std::nullopt},
      {"#!", std::nullopt},
      {"#!   ", std::nullopt},
      {"# !/bin/sh", std::nullopt},
      {"\xef\xbb\xbf#!/bin/sh", std::nullopt},
  };
  TempTree tree;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Files are named by index because the lines contain slashes and could not serve as names. The
    // extra "echo hi" line checks that parsing stops at the first newline; the row ending in a
    // backslash relies on this to leave that backslash dangling.
    const std::string path = tree.write("s" + std::to_string(i), cases[i].first_line + "\necho hi\n");
    EXPECT_EQ(detail::shebang_interpreter(path), cases[i].interpreter) << cases[i].first_line;
  }
}

TEST(ShebangTest, OnlyTheSniffingWindowCounts) {
  TempTree tree;
  // The interpreter's name runs past byte 256, so the name seen is cut short.
  const std::string line = "#!/usr/bin/" + std::string(300, 'a') + "/python3";
  const std::string path = tree.write("long", line + "\n");
  auto name = detail::shebang_interpreter(path);
  // Stops here when there is no name, because the next line dereferences the optional.
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, std::string(256 - std::string("#!/usr/bin/").size(), 'a'));
  // The shortened name matches no known interpreter, so the file gets no type, although the full
  // line ends in python3.
  EXPECT_EQ(detail::shebang_file_type(path), std::nullopt);
}

// An empty optional means malformed text, such as an open quote or a dangling backslash; an empty
// vector means valid text without words. Callers can tell the two apart.
struct SplitCase {
  std::string text;
  std::optional<std::vector<std::string>> words;
};

// Quoted and bare pieces that touch form one word, so a''b is "ab", while a standalone pair of
// quotes still yields an empty word. A "#" is an ordinary character and starts no comment.
TEST(ShellSplitTest, PosixRules) {
  using W = std::vector<std::string>;
  const std::vector<SplitCase> cases = {
      {"a 'b c' d", W{"a", "b c", "d"}},
      {"a\\ b", W{"a b"}},
      {"\"a\\\"b\"", W{"a\"b"}},
      {"\"a\\nb\"", W{"a\\nb"}},  // in double quotes a backslash escapes only a quote or itself
      {"\"a\\\\b\"", W{"a\\b"}},
      {"'a\\b'", W{"a\\b"}},
      {"''", W{""}},
      {"a''b \"\"", W{"ab", ""}},
      {"x #y", W{"x", "#y"}},
      {" \t a\tb  ", W{"a", "b"}},
      {"", W{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trail\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::shell_split(c.text), c.words) << c.text;
}

TEST(EnvArgsTest, SplitFormsOnlyOnce) {
  using W = std::vector<std::string>;
  EXPECT_EQ(detail::env_command_args(W{"-S", "python3", "-u"}), (W{"python3", "-u"}));
  // The flag set to false forbids split forms, so -S ends the parse with no command. This is how a
  // nested -S is refused instead of being expanded again.
  EXPECT_EQ(detail::env_command_args(W{"-S", "python3"}, false), W{});
  // After "--" words are taken as they stand, so "-x" is the command and not an option.
  EXPECT_EQ(detail::env_command_args(W{"--", "-x"}), W{"-x"});
  // The text is split, the remaining arguments are appended, and the result is parsed as env
  // arguments: FOO=1 is skipped, leaving bash with -e behind it.
  EXPECT_EQ(detail::split_env_s("  FOO=1 bash", W{"-e"}), (W{"bash", "-e"}));
  // Text that cannot be split gives an empty list, the same answer as having no command.
  EXPECT_EQ(detail::split_env_s("'unclosed", W{}), W{});
}

struct SensitiveCase {
  std::string path;
  std::string content;
  bool sensitive;
};

// Content matters in some rows: secrets/deploy is exempt because of its first line, while
// secrets/blob, without one, is sensitive. Under secrets, source code is exempt but values.yaml is
// not, so a configuration format does not count as source here.
TEST(SensitiveTest, NamesFoldersAndExemptions) {
  const std::vector<SensitiveCase> cases = {
      {"id_ed25519.pub", "", true},
      {"keys/my_id_rsa", "", true},
      {"grid_rsa", "", false},  // the key name must not be glued to a letter
      {"server.key", "", true},
      {"backup.KEY", "", true},
      {"cert.pem.bak", "", false},
      {".env", "", true},
      {".envrc", "", true},
      {".env.local", "", true},
      {".env.example", "", false},
      {".envrc.sample", "", false},
      {".environment", "", false},
      {"prod.env.example", "", false},
      {"secring.gpg", "", true},
      {"secring", "", true},
      {"home.netrc", "", true},
      {".npmrc", "", true},
      {".ssh/config", "", true},
      {"work/.AWS/notes.md", "", true},
      {"secrets/main.go", "package main\n", false},
      {"secrets/values.yaml", "a: 1\n", true},
      {"Secrets/app.py", "x = 1\n", false},
      {"credentials/notes.md", "hi\n", true},
      {"secrets/deploy", "#!/bin/sh\necho\n", false},  // a script is graphable source
      {"secrets/blob", "no first line\n", true},
      {"service-account.json", "{}", true},
      {"service_account_loader.go", "package x\n", false},
      {"token-economics-of-recall.md", "", false},
      {"tokens.md", "", true},
      {"passwords.md", "", true},
      {"api-token.md", "", false},  // a prose note about a token, not one
      {"api_token.txt", "", true},
      {"secret-notes.txt", "", true},
      {"password-policy-discussion.txt", "", false},
      {"credentials.json", "{}", true},
      {"token_test.go", "package x\n", false},
      {"tokenizer.txt", "", false},
      {"\xffsecret\xfe.txt", "", true},
  };
  TempTree tree;
  for (const auto& c : cases) tree.write(c.path, c.content);
  for (const auto& c : cases) EXPECT_EQ(detail::is_sensitive(tree.path(c.path)), c.sensitive) << c.path;
}

// The credential folder sits three levels above the file and still counts. Source code gets no
// exemption under .ssh, in contrast to secrets/main.go in the table above.
TEST(SensitiveTest, CredentialFolderAboveTheScanRoot) {
  TempTree tree;
  const std::string file = tree.write(".ssh/project/src/main.go", "package main\n");
  EXPECT_TRUE(detail::is_sensitive(file));
}

struct StemCase {
  std::string name;
  bool hit;
};

// A keyword at the end hits however many words precede it, as in github-personal-access-token. At
// the front it hits in the two-word secret-notes but not in the three-word
// password-policy-discussion, which reads as a topic. Trailing digits are allowed, trailing
// letters are not: token2 hits, tokenizer does not. secret-notes.md hits too, since the exemption
// for prose is a separate check.
TEST(KeywordTest, GenericKeywordHit) {
  const std::vector<StemCase> cases = {
      {"api_token", true},
      {"oauth_token.txt", true},
      {"github-personal-access-token", true},
      {"secret-notes.md", true},
      {"token-economics-of-recall.md", false},
      {"password-policy-discussion", false},
      {"mytoken", false},
      {"token2", true},
      {"tokenizer", false},
      {"private_keys.txt", true},
      {"Service.Account.json", true},
      {".secret", true},
      {"...", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::generic_keyword_hit(c.name), c.hit) << c.name;
}

// A prose note needs both a prose suffix and more than the bare keyword: api-token.md qualifies,
// token.md and api-token.txt do not. Both helpers accept a path as well as a name and ignore case.
TEST(KeywordTest, ProseNotesAndEnvTemplates) {
  EXPECT_TRUE(detail::is_prose_note("api-token.md"));
  EXPECT_TRUE(detail::is_prose_note("notes/Token-Rotation.RST"));
  EXPECT_FALSE(detail::is_prose_note("secrets.md"));
  EXPECT_FALSE(detail::is_prose_note("token.md"));
  EXPECT_FALSE(detail::is_prose_note("api-token.txt"));
  EXPECT_TRUE(detail::is_env_template(".env.example"));
  EXPECT_TRUE(detail::is_env_template("cfg/.ENV.Template"));
  EXPECT_TRUE(detail::is_env_template(".envrc.dist"));
  EXPECT_FALSE(detail::is_env_template(".env"));
  // The name has to start with .env, so a template with a prefix is not recognised by this helper.
  EXPECT_FALSE(detail::is_env_template("app.env.example"));
}

struct SignalCase {
  std::string sample;
  int signals;
};

// Each sample holds at most one kind of signal, so the counts stay at 0 or 1 and repeats add
// nothing. Matching ignores case except for the \cite command, and a bracketed number may have
// line breaks inside its brackets.
TEST(PaperTest, SignalsCountOnceEach) {
  const std::vector<SignalCase> cases = {
      {"arXiv", 1},
      {"subarxiv", 0},
      {"DOI : 10.1000/x", 1},
      {"abstracts", 0},
      {"PROCEEDINGS of", 1},
      {"journal", 1},
      {"a preprint", 1},
      {"\\cite{x}", 1},
      {"\\CITE{x}", 0},
      {"see [12] and [3]", 1},
      {"[\n12\n]", 1},
      {"Eq. 3", 1},
      {"seq.4", 1},  // no word boundary before "eq"
      {"equation 12", 1},
      {"equation12", 0},
      {"2301.12345", 1},
      {"2301.123", 0},
      {"We propose", 1},
      {"we  propose", 0},
      {"Literature", 1},
      {"abstract abstract abstract", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::paper_signal_count(c.sample), c.signals) << c.sample;
}

TEST(PaperTest, SampleIsTheFirstCharacters) {
  TempTree tree;
  // 19 characters holding exactly three signals, so losing even the final bracket drops the text
  // below the threshold.
  const std::string signals = " abstract arxiv [1]";
  // Past the first 3,000 characters, signals no longer count.
  EXPECT_FALSE(detail::looks_like_paper(tree.write("late.md", std::string(3000, 'x') + signals)));
  // 2,981 + 19 = 3,000, so the closing bracket is the last character that fits; one more filler
  // letter would push it out.
  EXPECT_TRUE(detail::looks_like_paper(tree.write("early.md", std::string(2981, 'x') + signals)));
  // Characters, not bytes: 2,999 two-byte letters leave room for one more.
  std::string wide;
  // Each letter is two bytes, 5,998 in all. The one free place goes to the blank that opens the
  // signals, so none of them is seen.
  for (int i = 0; i < 2999; ++i) wide += "\xc3\xa9";
  EXPECT_FALSE(detail::looks_like_paper(tree.write("wide.md", wide + signals)));
  // Undecodable bytes are dropped and take no room in the sample.
  EXPECT_TRUE(detail::looks_like_paper(tree.write("noisy.md", std::string(5000, '\xff') + signals)));
  // An unreadable file counts as no paper instead of raising an error.
  EXPECT_FALSE(detail::looks_like_paper(tree.path("absent.md")));
}

TEST(Utf8DropInvalidTest, DropsOnlyIllFormedBytes) {
  // The literals are split because b and c are hex digits and would be absorbed into the escape
  // before them. The cut-off sequence e2 82 is dropped without taking the following c, and a
  // genuine replacement character, ef bf bd, is valid input and must survive.
  EXPECT_EQ(detail::utf8_drop_invalid("a\xff" "b\xe2\x82" "c\xef\xbf\xbd"), "abc\xef\xbf\xbd");
  EXPECT_EQ(detail::utf8_drop_invalid("\xed\xa0\x80x"), "x");  // a surrogate is ill-formed
}

}  // namespace

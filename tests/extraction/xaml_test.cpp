// XAML views: the markup routines as tables, the generator's members of a view
// model, and a small WPF project (project file, views, code-behind, view
// models) built from {path, content} pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/active_root.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/xaml.hpp"
#include "kelvora/extractors/xml_names.hpp"

namespace ke = kelvora::extractors;
namespace kxaml = kelvora::extractors::xaml;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::ScopedCwd;
using kelvora::testing::TempTree;

namespace {

using Opt = std::optional<std::string>;

TEST(Xaml, MarkupRoutines) {
  struct Case {
    const char* value;
    // An empty optional means that the value names nothing of that kind, which differs from an
    // empty string.
    Opt path;
    Opt converter;
    Opt resource;
  };
  // A named Path wins over a positional one, as in "First, Path=Second", and a positional path may
  // also follow named arguments. Only a StaticResource is accepted as converter; a DynamicResource
  // gives none. A leading "{}" marks the rest as literal text, and the extension names are
  // case-sensitive, so "{binding Title}" gives nothing. An empty "ResourceKey=" counts as no key.
  const std::vector<Case> cases = {
      {"{Binding Title}", "Title", {}, {}},
      {" { Binding  Path=Items.Count , Mode=OneWay } ", "Items.Count", {}, {}},
      {"{Binding First, Path=Second}", "Second", {}, {}},
      {"{Binding Mode=TwoWay, Name}", "Name", {}, {}},
      {"{Binding Name, Converter={StaticResource ResourceKey=Upper}}", "Name", "Upper", {}},
      {"{Binding Converter={StaticResource Upper, Other=1}}", {}, "Upper", {}},
      {"{Binding Converter={DynamicResource Dyn}}", {}, {}, {}},
      {"{Binding {x:Static Foo}}", {}, {}, {}},
      {"{Binding}", {}, {}, {}},
      {"{}{Binding Title}", {}, {}, {}},
      {"Binding Title", {}, {}, {}},
      {"{binding Title}", {}, {}, {}},
      {"{StaticResource Key}", {}, {}, "Key"},
      {"{StaticResource Other=1, ResourceKey= Brush }", {}, {}, "Brush"},
      {"{StaticResource ResourceKey=}", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const kxaml::BindingRefs refs = kxaml::xaml_binding_refs(c.value);
    EXPECT_EQ(refs.path, c.path) << c.value;
    EXPECT_EQ(refs.converter, c.converter) << c.value;
    // Both routines run on every value, so a binding must give no resource key of its own, even
    // when its converter holds a StaticResource.
    EXPECT_EQ(kxaml::xaml_static_resource_key(c.value), c.resource) << c.value;
  }
  // Commas inside braces do not split, and the surplus "}" does not upset the count. The empty
  // piece between two commas is kept, while the one after the last comma is dropped; the
  // SystemVerilog splitter drops both.
  EXPECT_EQ(kxaml::xaml_split_markup_args("a, {b, c}} ,, d,"), (std::vector<std::string>{"a", "{b, c}}", "", "d"}));

  // The simple name is what remains after cutting the prefix before ":", the assembly after ",",
  // the namespace before the last "." and the outer class before "+". What is left must be an
  // identifier: "vm:" leaves nothing and "1abc" starts with a digit.
  const std::vector<std::pair<const char*, Opt>> types = {
      {"vm:MainViewModel", "MainViewModel"}, {"{x:Type local:Outer+Inner}", "Inner"},
      {"Demo.ViewModels.Shell, Demo", "Shell"}, {"x:Type Foo.Bar", "Bar"}, {"vm:", {}}, {"1abc", {}}};
  for (const auto& [ref, expected] : types) EXPECT_EQ(kxaml::xaml_type_simple_name(ref), expected) << ref;

  // The full name plus "ViewModel" comes first, then the name without its view suffix: MainWindow
  // also gives Main. UserControl is removed as a whole, so the second guess is OrdersViewModel and
  // not one built on "OrdersUser".
  EXPECT_EQ(kxaml::xaml_inferred_viewmodel_names("MainWindow"), (std::vector<std::string>{"MainWindowViewModel", "MainViewModel"}));
  EXPECT_EQ(kxaml::xaml_inferred_viewmodel_names("OrdersUserControl"),
            (std::vector<std::string>{"OrdersUserControlViewModel", "OrdersViewModel"}));
  // Removing the suffix would leave an empty stem here, so only the full name is tried.
  EXPECT_EQ(kxaml::xaml_inferred_viewmodel_names("View"), (std::vector<std::string>{"ViewViewModel"}));

  // Leading underscores go first, then an "m_", and the first letter is raised: "__m_x" becomes
  // "X". Nothing is returned when no letter can start the name, as with "_" and "_9".
  const std::vector<std::pair<const char*, Opt>> fields = {{"_title", "Title"}, {"m_count", "Count"}, {"__m_x", "X"},
                                                            {"name", "Name"}, {"_", {}}, {"_9", {}}};
  for (const auto& [field, expected] : fields) EXPECT_EQ(kxaml::xaml_pascal_name(field), expected) << field;
}

TEST(Xaml, ToolkitMembers) {
  // The source puts obstacles between attribute and member: a second attribute, a blank line, a
  // semicolon inside a string, attribute and member on one line, and a field name that is no
  // identifier.
  const std::string text =
      "class Vm {\n"
      "  [ObservableProperty]\n"
      "  [NotifyPropertyChangedFor(nameof(Full))]\n"
      "\n"
      "  private string _firstName = \"a;b\";\n"
      "  [ObservableProperty] private int m_count;\n"
      "  [RelayCommand]\n"
      "  private async Task SaveAsync() { }\n"
      "  [RelayCommand(CanExecute = nameof(Can))] void Reset() { }\n"
      "  [ObservableProperty]\n"
      "  private int 9bad;\n"
      "}\n";
  std::vector<std::string> got;
  for (const auto& m : kxaml::xaml_communitytoolkit_members(text))
    got.push_back(m.label + "|" + m.context + "|" + std::to_string(m.line));
  EXPECT_EQ(got, (std::vector<std::string>{"FirstName|communitytoolkit_observable_property|2",
                                           "Count|communitytoolkit_observable_property|6",
                                           "SaveCommand|communitytoolkit_relay_command|7",
                                           "ResetCommand|communitytoolkit_relay_command|9"}));
}

// Starts with a space so that it can follow an attribute directly. It must stay above PROJECT,
// which uses it while being initialised: objects of one file are initialised in the order of their
// definitions.
const std::string NS =
    " xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\""
    " xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\"";

// The view mixes links that must be found with look-alikes. Content="OnSave" repeats the handler's
// name in an attribute that is no event, and NotAHandler exists but takes a single int. The later
// tests reuse this project and overwrite or add files, so a change here reaches them as well.
const std::vector<std::pair<std::string, std::string>> PROJECT = {
    {"proj/Demo.csproj", "<Project Sdk=\"Microsoft.NET.Sdk\" />\n"},
    {"proj/Views/MainView.xaml",
     "<UserControl x:Class=\"Demo.Views.MainView\"" + NS + ">\n"
     "  <StackPanel>\n"
     "    <Button x:Name=\"SaveButton\" Click=\"OnSave\" Command=\"{Binding SaveCommand}\" Content=\"OnSave\"/>\n"
     "    <TextBox Text=\"{Binding Path=FirstName, Converter={StaticResource Upper}}\" TextChanged=\"NotAHandler\"/>\n"
     "    <TextBlock Text=\"{Binding {x:Static Foo}}\" Tag=\"{Binding Tag, Converter={DynamicResource Dyn}}\"/>\n"
     "    <Button Name=\"Other\" Content=\"OnSave\"/>\n"
     "  </StackPanel>\n"
     "</UserControl>\n"},
    {"proj/Views/MainView.xaml.cs",
     "namespace Demo.Views {\n"
     "  public partial class MainView : UserControl {\n"
     "    public MainView() { InitializeComponent(); }\n"
     "    private void OnSave(object sender,\n"
     "                        RoutedEventArgs e) { }\n"
     "    private void NotAHandler(int x) { }\n"
     "  }\n"
     "}\n"},
    {"proj/ViewModels/MainViewModel.cs",
     "namespace Demo.ViewModels {\n"
     "  public partial class MainViewModel : ObservableObject {\n"
     "    [ObservableProperty]\n"
     "    private string _firstName;\n"
     "\n"
     "    [RelayCommand]\n"
     "    private async Task SaveAsync() { }\n"
     "  }\n"
     "}\n"},
    {"proj/.hidden/HiddenViewModel.cs", "class HiddenViewModel {}\n"},
};

// The id of the first node of the C# record labelled `label`.
std::string csharp_id(const std::string& path, const std::string& label) {
  // Asking the C# extractor for the id, instead of spelling it out, checks that the view's record
  // points at the very nodes that extractor makes.
  const Json r = kelvora::extraction::extract_csharp(path).to_json();
  for (const auto& n : r["nodes"])
    if (n["label"] == label) return n["id"];
  return "";
}

bool has(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST(Xaml, MiniProject) {
  TempTree tree(PROJECT);
  // The view is named by a relative path from here on, which depends on the working directory.
  // Declared after the tree, this object is destroyed before it.
  ScopedCwd cwd(tree.root());
  const std::string view = "proj/Views/MainView.xaml";
  const Json r = ke::extract_xaml(view).to_json();
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Absolute on purpose: the record gives the view model's file in this form, while the
  // code-behind keeps the relative form of the view's path.
  const std::string cs = tree.path("proj/ViewModels/MainViewModel.cs");
  const std::string class_id = csharp_id(view + ".cs", "MainView");
  const std::string method_id = csharp_id(view + ".cs", ".OnSave()");
  const std::string vm_id = csharp_id(cs, "MainViewModel");
  // The ids are parts of the expected keys below; with an empty one those comparisons would mean
  // nothing, so the test stops here.
  ASSERT_FALSE(class_id.empty());
  ASSERT_FALSE(method_id.empty());
  ASSERT_FALSE(vm_id.empty());
  // The root element has no name and its id ends in its tag, "usercontrol"; the button has an
  // x:Name and its id ends in that.
  const std::string root = "proj_views_mainview_usercontrol";
  const std::string button = "proj_views_mainview_savebutton";
  const auto keys = edge_keys(r, true);
  // A binding path links twice: to a shared "binding_" node and, if the view model has such a
  // member, to that member. Tag has no member and gets only the first link. The TextBox has no
  // name, so its bindings start at the root element. The second button shows that a plain Name
  // works like x:Name.
  for (const std::string& key : std::vector<std::string>{
           "proj_views_mainview_xaml>" + root + ":contains",
           root + ">" + class_id + ":references:x_class",
           root + ">" + vm_id + ":references:view_model",
           vm_id + ">" + vm_id + "_firstname:defines:communitytoolkit_observable_property",
           vm_id + ">" + vm_id + "_savecommand:defines:communitytoolkit_relay_command",
           root + ">" + button + ":contains",
           button + ">xaml_button:references:type",
           button + ">" + method_id + ":references:event",
           class_id + ">" + method_id + ":method",
           button + ">binding_savecommand:references:binding_command",
           button + ">" + vm_id + "_savecommand:references:binding_command",
           root + ">binding_firstname:references:binding_path",
           root + ">" + vm_id + "_firstname:references:binding_path",
           root + ">binding_converter_upper:references:binding_converter",
           root + ">binding_tag:references:binding_path",
           "proj_views_mainview_other>xaml_button:references:type",
       })
    EXPECT_TRUE(has(keys, key)) << key;
  // Not a handler's parameters, a "Content" attribute, a dynamic resource and a
  // path that is a markup extension link nothing.
  for (const auto& key : keys) {
    // Ids are lower-cased, so the searched parts must be too; "NotAHandler" as written would never
    // match and the check would prove nothing.
    EXPECT_EQ(key.find("notahandler"), std::string::npos) << key;
    EXPECT_EQ(key.find("dyn"), std::string::npos) << key;
    EXPECT_EQ(key.find("static"), std::string::npos) << key;
  }
  // Of the attributes with the value "OnSave", Click alone is an event; two Content attributes
  // hold the same text.
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.find(":event") != std::string::npos; }), 1);
  for (const auto& e : r["edges"]) {
    // The view names no view model. MainView minus "View" plus "ViewModel" gives the class name,
    // and a link found by such a guess is marked INFERRED.
    if (e["target"] == vm_id) {
      EXPECT_EQ(e["confidence"], "INFERRED");
    }
    if (e.value("context", "") == "event") {
      EXPECT_EQ(e["source_location"], "L3");
    }
    if (e["relation"] == "defines") {
      EXPECT_EQ(e["confidence"], "INFERRED");
      // The generated members belong to the view model, so these edges name the C# file although
      // the view's record holds them.
      EXPECT_EQ(e["source_file"], cs);
    }
  }
  for (const auto& n : r["nodes"]) {
    const std::string node_id = n["id"];
    // An empty string means that the node is neither of the two copied C# classes and is not
    // checked.
    const std::string expected_file = node_id == class_id ? view + ".cs" : node_id == vm_id ? cs : "";
    if (!expected_file.empty()) {
      EXPECT_EQ(n["source_file"], expected_file) << node_id;
    }
    if (node_id == vm_id + "_savecommand") {
      EXPECT_EQ(n["source_location"], "L6");
    }
    if (node_id == "xaml_button") {
      // The control type is shared by all buttons and stands for no piece of source, hence
      // "concept" instead of "code".
      EXPECT_EQ(n["file_type"], "concept");
    }
  }
}

TEST(Xaml, ViewModelChoice) {
  struct Case {
    const char* name;
    // An entry with the path of a project file replaces its content; the case on noise folders
    // empties MainViewModel.cs in this way, so that the only class of that name lies in "build".
    std::vector<std::pair<std::string, std::string>> extra;  // files added to the project
    std::string attributes;                                   // of the view's root element
    std::string body;
    std::string vm;  // expected view-model label; "" for none
    std::string confidence;
  };
  // EXTRACTED means that the markup names the class, INFERRED that it was guessed from the view's
  // name. A guess counts only if exactly one class fits: two MainViewModel classes, or
  // MainWindowViewModel beside MainViewModel, give no link. A DataContext that is only a binding
  // also rules out the guess, though MainViewModel exists. Auto-wiring stands in for a missing
  // x:Class, and its value may have spaces around it.
  const std::vector<Case> cases = {
      {"one class of the guessed name", {}, "x:Class=\"Demo.MainView\"", "", "MainViewModel", "INFERRED"},
      {"a second class of the guessed name", {{"proj/Other/MainViewModel.cs", "class MainViewModel {}\n"}},
       "x:Class=\"Demo.MainView\"", "", "", ""},
      {"MainWindow with both names", {{"proj/MainWindowViewModel.cs", "class MainWindowViewModel {}\n"}},
       "x:Class=\"Demo.MainWindow\"", "", "", ""},
      {"MainWindow with one name", {}, "x:Class=\"Demo.MainWindow\"", "", "MainViewModel", "INFERRED"},
      {"data context only a binding", {}, "x:Class=\"Demo.MainView\" DataContext=\"{Binding Shell}\"", "", "", ""},
      {"design-time instance", {{"proj/ShellViewModel.cs", "class ShellViewModel {}\n"}},
       "x:Class=\"Demo.MainView\" xmlns:d=\"urn:d\" d:DataContext=\"{d:DesignInstance Type=vm:ShellViewModel}\"", "",
       "ShellViewModel", "EXTRACTED"},
      {"property element", {{"proj/ShellViewModel.cs", "class ShellViewModel {}\n"}},
       "x:Class=\"Demo.MainView\" xmlns:vm=\"urn:vm\"",
       "<UserControl.DataContext><vm:ShellViewModel/></UserControl.DataContext>", "ShellViewModel", "EXTRACTED"},
      {"hidden folders are never walked", {}, "x:Class=\"Demo.HiddenView\"", "", "", ""},
      {"ignored by the project's rules", {{"proj/.kelvoraignore", "ViewModels/\n"}}, "x:Class=\"Demo.MainView\"", "", "",
       ""},
      {"noise folders are never walked", {{"proj/ViewModels/MainViewModel.cs", ""}, {"proj/build/MainViewModel.cs", "class MainViewModel {}\n"}},
       "x:Class=\"Demo.MainView\"", "", "", ""},
      {"no class and no auto-wiring", {}, "", "", "", ""},
      {"auto-wiring names the view by its file", {},
       "xmlns:p=\"urn:p\" p:ViewModelLocator.AutoWireViewModel=\" True \"", "", "MainViewModel", "INFERRED"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, or the files added by one would change the choice in the next.
    TempTree tree(PROJECT);
    for (const auto& [p, text] : c.extra) tree.write(p, text);
    // Replaces the project's view, so only the attributes and the body of the case decide.
    tree.write("proj/Views/MainView.xaml", "<UserControl " + c.attributes + NS + ">" + c.body + "</UserControl>\n");
    ScopedCwd cwd(tree.root());
    const Json r = ke::extract_xaml("proj/Views/MainView.xaml").to_json();
    std::string vm, confidence;
    for (const auto& e : r["edges"])
      if (e.value("context", "") == "view_model") {
        // The edge holds only an id, so the label is looked up among the nodes. If the target had
        // no node in the record, vm would stay empty and the comparison would fail.
        for (const auto& n : r["nodes"])
          if (n["id"] == e["target"]) vm = n["label"];
        confidence = e["confidence"];
      }
    EXPECT_EQ(vm, c.vm) << c.name;
    EXPECT_EQ(confidence, c.confidence) << c.name;
  }
}

TEST(Xaml, ControlTypesAndScanRootClamp) {
  TempTree tree(PROJECT);
  tree.write("proj/Views/Second.xaml", "<Page" + NS + "><Button x:Name=\"B\"/></Page>\n");
  ScopedCwd cwd(tree.root());
  const Json first = ke::extract_xaml("proj/Views/MainView.xaml").to_json();
  const Json second = ke::extract_xaml("proj/Views/Second.xaml").to_json();
  auto type_node = [](const Json& r) {
    for (const auto& n : r["nodes"])
      if (n["id"] == "xaml_button") return n["source_file"].get<std::string>();
    return std::string();
  };
  // Both records hold a node with the id "xaml_button", and each names its own view as the source
  // file.
  EXPECT_EQ(type_node(first), "proj/Views/MainView.xaml");
  EXPECT_EQ(type_node(second), "proj/Views/Second.xaml");

  // The project lies above the scan root: the scan root serves, and its
  // folder holds no view model.
  namespace ed = kelvora::extraction::detail;
  // Without an active scan root, the search climbs from the view to the folder that holds
  // Demo.csproj.
  EXPECT_EQ(kxaml::xaml_project_root("proj/Views/MainView.xaml"), tree.path("proj"));
  // This root is state shared by the whole process, and the calls below read it without being
  // passed it.
  ed::set_xaml_active_extract_root(tree.path("proj/Views"));
  struct Restore {
    // Done in a destructor so that the root is also cleared when the test is left early; otherwise
    // later tests would run under it.
    ~Restore() { kelvora::extraction::detail::set_xaml_active_extract_root(std::nullopt); }
  } restore;
  EXPECT_EQ(kxaml::xaml_project_root("proj/Views/MainView.xaml"), tree.path("proj/Views"));
  const Json clamped = ke::extract_xaml("proj/Views/MainView.xaml").to_json();
  for (const auto& e : clamped["edges"]) EXPECT_NE(e.value("context", ""), "view_model");
  // Cached for the run: a view model written later is not seen until a reset.
  tree.write("proj/Views/MainViewModel.cs", "class MainViewModel {}\n");
  // The extraction above has already read this root's C# files, when the folder held no
  // MainViewModel, and that answer is still served.
  EXPECT_TRUE(kxaml::xaml_csharp_class_nodes("proj/Views/MainView.xaml").empty());
  kelvora::extraction::detail::run_per_run_cache_resets();
  // After the reset the folder is read again, and the new class is found under its simple name.
  EXPECT_EQ(kxaml::xaml_csharp_class_nodes("proj/Views/MainView.xaml").count("MainViewModel"), 1u);
}

TEST(Xaml, CodeBehindFoundIgnoringCase) {
  // The code-behind differs from the view in the case of both its stem and its extension. The
  // handler's signature is harder too: a nullable sender and a qualified, generic event argument
  // type.
  TempTree tree({{"v/Lower.xaml", "<Page x:Class=\"A.Lower\"" + NS + "><Button Click=\"Go\"/></Page>\n"},
                 {"v/lower.XAML.cs", "class Lower {\n  void Go(object? s, System.Windows.RoutedPropertyChangedEventArgs<double> e) {}\n}\n"}});
  ScopedCwd cwd(tree.root());
  const Json r = ke::extract_xaml("v/Lower.xaml").to_json();
  std::vector<std::string> files;
  for (const auto& n : r["nodes"]) files.push_back(n["label"].get<std::string>() + "@" + n["source_file"].get<std::string>());
  // The path must have the spelling of the file on disk, not one built by adding ".cs" to the
  // view's name.
  EXPECT_TRUE(has(files, "Lower@v/lower.XAML.cs")) << r.dump();
  EXPECT_TRUE(has(files, ".Go()@v/lower.XAML.cs")) << r.dump();
}

// Through the driver: the scan root is active, the project's C# files are
// read once for both views, and the copied nodes come out with stored paths.
TEST(Xaml, ThroughTheDriver) {
  TempTree tree(PROJECT);
  tree.write("proj/Views/ShellView.xaml", "<Page x:Class=\"Demo.Views.ShellView\"" + NS + "/>\n");
  tree.write("proj/ViewModels/ShellViewModel.cs", "class ShellViewModel {}\n");
  kelvora::extraction::ExtractOptions options;
  options.parallel = false;
  options.root = tree.root();
  // Only the two views and the project file are passed in; the C# files are reached through the
  // views.
  const Json run = kelvora::extraction::extract(
      {tree.path("proj/Views/MainView.xaml"), tree.path("proj/Views/ShellView.xaml"), tree.path("proj/Demo.csproj")},
      tree.root(), options);
  int view_models = 0;
  for (const auto& e : run["edges"])
    if (e.value("context", "") == "view_model") ++view_models;
  // One link for each view: MainView to MainViewModel and ShellView to ShellViewModel.
  EXPECT_EQ(view_models, 2);
  for (const auto& n : run["nodes"]) {
    const std::string file = n["source_file"];
    EXPECT_NE(file.find("proj/"), std::string::npos) << n.dump();
    // The copied view model nodes start out with absolute paths, as MiniProject shows, so the
    // driver must have rewritten them relative to the root.
    EXPECT_EQ(file.find(tree.root()), std::string::npos) << n.dump();
  }
  // The driver sets the active root for its own run and must leave none behind.
  EXPECT_FALSE(kelvora::extraction::detail::xaml_active_extract_root().has_value());
}

// A view's record follows its code-behind: the second run, with a warm cache,
// sees the handler the code-behind gained.
TEST(Xaml, ACachedRunSeesTheCodeBehindChange) {
  TempTree tree({{"v/Main.xaml", "<Page x:Class=\"A.Main\"" + NS + "><Button Click=\"Go\"/></Page>\n"},
                 {"v/Main.xaml.cs", "class Main {\n}\n"}});
  kelvora::extraction::ExtractOptions options;
  options.parallel = false;
  options.root = tree.root();
  // Each call is a complete run of the driver on the same tree with the same options, so the
  // second can meet what the first one cached.
  auto has_handler = [&] {
    const Json run = kelvora::extraction::extract({tree.path("v/Main.xaml")}, tree.root(), options);
    for (const auto& n : run["nodes"])
      if (n.value("label", "") == ".Go()") return true;
    return false;
  };
  // This run fills the cache with a record that has no handler, because class Main is still empty.
  EXPECT_FALSE(has_handler());
  // The view itself stays the same byte for byte. A cache entry that depended on the view alone
  // would still count as valid, and the old record would come back.
  tree.write("v/Main.xaml.cs", "class Main {\n  void Go(object sender, System.Windows.RoutedEventArgs e) {}\n}\n");
  EXPECT_TRUE(has_handler());
}

TEST(Xaml, Failures) {
  // The first text is one byte over the limit. The doctype is in lower case, so the refusal must
  // ignore case. The last text needs its explicit length, since a string built from the literal
  // alone would end at the first zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kelvora::extractors::xml::PROJECT_XML_MAX_BYTES + 1, ' '), "xaml file too large"},
      {"<!doctype x><Page/>", "refusing XML with DOCTYPE/ENTITY declaration"},
      {"<Page><Grid></Page>", "XML parse error: "},
      {std::string("\0\0\0\0", 4), "XML parse error: "},
  };
  for (const auto& [text, error] : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_xaml, "v.xaml", text);
    ASSERT_TRUE(r.contains("error"));
    // Only the start is compared, because a parse error continues with the parser's own words.
    EXPECT_EQ(r["error"].get<std::string>().substr(0, error.size()), error);
    EXPECT_TRUE(r["nodes"].empty());
  }
  TempTree tree;
  // A file that cannot be read is reported with the path just as it was passed in.
  EXPECT_EQ(ke::extract_xaml(tree.path("gone.xaml")).error(), "cannot read " + tree.path("gone.xaml"));
}

}  // namespace

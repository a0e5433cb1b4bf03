/*
 * Binds extracted field-type tables to class nodes, then answers which type a field has on a class
 * or its bases. Binding matches each entry's class label to exactly one node and stores the types
 * under that node's id, the same ids the base lists must use for the lookup to climb.
 */
#include "kelvora/resolution/member_fields.hpp"

#include <string_view>

#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::resolution {

std::string field_type_up_the_chain(const FieldTables& tables, const BaseLists& bases, const std::string& cls,
                                    const std::string& field) {
  // The class itself comes first, so its own field hides one of the same name in a base.
  for (const std::string& id : breadth_first_bases(bases, cls, true)) {
    auto table = tables.find(id);
    if (table == tables.end()) continue;
    auto hit = table->second.find(field);
    if (hit != table->second.end()) return hit->second;
  }
  return "";
}

FieldTables bind_member_field_tables(const std::vector<FileRecord>& per_file, const RecordList& nodes,
                                     std::string_view lang) {
  // Views into the nodes' pooled labels, which outlive the tables; only asked, never walked.
  FlatMap<std::string_view, std::vector<const Record*>, FlatHash> by_label;
  for (const auto& n : nodes) {
    const std::string& label = str_field(*n, "label");
    if (!label.empty() && !str_field(*n, "source_file").empty()) by_label[std::string_view(label)].push_back(n.get());
  }
  FieldTables bound;
  for (const auto& record : per_file) {
    auto list = record.extra.find("member_field_tables");
    if (list == record.extra.end() || !list->is_array()) continue;
    for (const Json& entry : *list) {
      if (!entry.is_object() || str_field(entry, "lang") != lang) continue;
      const std::string& label = str_field(entry, "class_label");
      auto fields = entry.find("fields");
      if (label.empty() || fields == entry.end() || !fields->is_object()) continue;
      const std::vector<const Record*>* named = by_label.find(std::string_view(label));
      if (named == nullptr) continue;
      // Copied because the narrowing below replaces the list, while the one in by_label must serve
      // later entries.
      std::vector<const Record*> owners = *named;
      if (owners.size() > 1) {
        const std::string& file = str_field(entry, "source_file");
        std::vector<const Record*> same_file, same_name;
        for (const Record* n : owners) {
          const std::string& node_file = str_field(*n, "source_file");
          if (node_file == file) same_file.push_back(n);
          if (support::path_name(node_file) == support::path_name(file)) same_name.push_back(n);
        }
        // A single node in the entry's own file wins; otherwise the file name decides. For an
        // entry from x/Foo.java and nodes in a/Foo.java and b/Bar.java, the first is chosen. Two
        // nodes in the same file both match by name too, so the entry is skipped as ambiguous.
        owners = same_file.size() == 1 ? same_file : same_name;
      }
      if (owners.size() != 1) continue;
      auto& table = bound[str_field(*owners.front(), "id")];
      for (const auto& [field, type] : fields->items()) {
        if (!type.is_string()) continue;
        const std::string& name = type.get_ref<const std::string&>();
        // Entries for one class are merged field by field, in record order. Types A, B, A for a
        // field store A, erase it, then store A again; A, A simply keeps A.
        auto have = table.find(field);
        // Two entries typing one field differently leave it untyped until a later entry binds it.
        if (have != table.end() && have->second != name)
          table.erase(have);
        else
          table[field] = name;
      }
    }
  }
  return bound;
}

}  // namespace kelvora::resolution

#pragma once
// Installs this subsystem behind the graph layer's service table, so dedup's
// tie-break, the report and the page reach the model back ends and the work
// memory without including their headers. Programs call it once at start;
// nothing installs itself.
namespace kelvora::semantic {

void install_semantic_service();

}  // namespace kelvora::semantic

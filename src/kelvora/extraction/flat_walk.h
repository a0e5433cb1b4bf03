#ifndef KELVORA_EXTRACTION_FLAT_WALK_H
#define KELVORA_EXTRACTION_FLAT_WALK_H
/* The node array of one syntax tree, read straight from the parser's subtrees:
 * the nodes a tree cursor visits, in its order, made alike, at a fraction of
 * its cost per step (a cursor climbs back through hidden nodes at every step). */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelvoraFlatEntry {
  TSNode node;
  uint32_t end;   /* index past the subtree */
  uint32_t depth; /* below the root */
} KelvoraFlatEntry;

/* Where the walk writes; `grow` makes room for at least one more entry (it
 * may move `data`) and returns false when it cannot. */
typedef struct KelvoraFlatSink {
  KelvoraFlatEntry *data;
  size_t size, capacity, limit;
  void *owner;
  bool (*grow)(struct KelvoraFlatSink *sink);
} KelvoraFlatSink;

/* How many nodes the walk from `root` will visit, as the tree counts them: a
 * size to make room for, not a bound. */
size_t kelvora_flat_count(TSNode root);

/* `root` and its descendants into `sink`, each with the index past its
 * subtree and its depth. False when a node starts before the one visited
 * before it, when more than `limit` nodes are visited or room runs out: the
 * array is then of no use. */
bool kelvora_flat_walk(TSNode root, KelvoraFlatSink *sink);

/* ts_node_symbol of `count` entries into `out`, read in place: a pass that
 * sorts every node of a file by its symbol makes no call per node. */
void kelvora_flat_symbols(const KelvoraFlatEntry *entries, size_t count, TSSymbol *out);

/* The `id` of the node ts_node_child_by_field_id(self, field_id) gives: a
 * child that is a node of its own (visible or aliased), else the first such
 * node under a hidden child, a field inherited from a hidden child being read
 * in that child alike. A field entry whose child holds no such node passes to
 * the field's next entry, as that lookup does. Null otherwise: `*none` is then
 * set where that lookup gives the null node (no such field, no entry with a
 * node), and left unset where only ts_node_child_by_field_id answers (hidden
 * children nested past a bound). It reads the field map and the flags of the
 * children, not their positions. */
const void *kelvora_field_target(TSNode self, TSFieldId field_id, bool *none);

#ifdef __cplusplus
}
#endif

#endif

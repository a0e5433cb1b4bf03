/* The node array's walk over the parser's own subtrees. It keeps what a tree
 * cursor keeps (the position, the structural index that picks a child's alias,
 * hidden nodes passed through) in one frame per open subtree, so each step is
 * a few loads instead of a climb back up the cursor's stack. */
#include "kelvora/extraction/flat_walk.h"

#include <stdlib.h>

#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

enum { NO_ENTRY = UINT32_MAX, FIRST_FRAMES = 64 };

/* Each step is a handful of instructions: a call per node would add as many. */
#if defined(__GNUC__)
#define STEP static inline __attribute__((always_inline))
#else
#define STEP static inline
#endif

/* The children of one subtree being read, from `next` on. */
typedef struct {
  const Subtree *children;
  uint32_t count, next, structural;
  const TSSymbol *aliases;
  Length position; /* where child `next` starts */
  uint32_t entry;  /* the entry of this subtree, or NO_ENTRY for a hidden one */
  uint32_t depth;  /* the depth its visible children get */
} Frame;

size_t kelvora_flat_count(TSNode root) {
  if (ts_node_is_null(root)) return 0;
  return (size_t)ts_subtree_visible_descendant_count(*(const Subtree *)root.id) + 1;
}

STEP bool emit(KelvoraFlatSink *sink, TSNode node, uint32_t depth, uint32_t *last_start) {
  /* The lookup of a walk's first node searches by start byte. */
  if (node.context[0] < *last_start || sink->size >= sink->limit) return false;
  *last_start = node.context[0];
  if (sink->size == sink->capacity && !sink->grow(sink)) return false;
  KelvoraFlatEntry *e = &sink->data[sink->size++];
  e->node = node;
  e->end = (uint32_t)sink->size;
  e->depth = depth;
  return true;
}

/* The frame of a subtree whose children are read next. */
STEP Frame open_frame(const TSLanguage *language, const Subtree *subtree, Length at, uint32_t entry,
                      uint32_t depth) {
  Frame f;
  f.children = ts_subtree_children(*subtree);
  f.count = ts_subtree_child_count(*subtree);
  f.next = 0;
  f.structural = 0;
  f.aliases = ts_language_alias_sequence(language, subtree->ptr->production_id);
  f.position = at; /* a subtree starts where its first child does */
  f.entry = entry;
  f.depth = depth;
  return f;
}

/* Keeps `f` below the frame opened next. */
STEP bool save(Frame **saved, size_t *top, size_t *room, const Frame *f) {
  if (*top == *room) {
    Frame *more = realloc(*saved, *room * 2 * sizeof(Frame));
    if (!more) return false;
    *saved = more;
    *room *= 2;
  }
  (*saved)[(*top)++] = *f;
  return true;
}

bool kelvora_flat_walk(TSNode root, KelvoraFlatSink *sink) {
  sink->size = 0;
  if (ts_node_is_null(root)) return true;
  uint32_t last_start = 0;
  if (!emit(sink, root, 0, &last_start)) return false;
  const Subtree *subtree = (const Subtree *)root.id;
  if (ts_subtree_child_count(*subtree) == 0) return true;
  const TSTree *tree = root.tree;
  const TSLanguage *language = tree->language;
  /* The frame being read is a local, so that its fields stay in registers
   * while entries are written; its parents wait in `saved`. */
  size_t room = FIRST_FRAMES, top = 0;
  Frame *saved = malloc(room * sizeof(Frame));
  if (!saved) return false;
  const Length start = {root.context[0], {root.context[1], root.context[2]}};
  Frame cur = open_frame(language, subtree, start, 0, 1);
  bool ok = true;
  for (;;) {
    if (cur.next == cur.count) {
      if (cur.entry != NO_ENTRY) sink->data[cur.entry].end = (uint32_t)sink->size;
      if (top == 0) break;
      cur = saved[--top];
      continue;
    }
    const Subtree *child = &cur.children[cur.next];
    bool visible = ts_subtree_visible(*child);
    TSSymbol alias = 0;
    if (!ts_subtree_extra(*child)) {
      if (cur.aliases) {
        alias = cur.aliases[cur.structural];
        visible |= alias != 0;
      }
      cur.structural++;
    }
    const Length at = cur.position;
    cur.position = length_add(cur.position, ts_subtree_size(*child));
    if (++cur.next < cur.count) cur.position = length_add(cur.position, ts_subtree_padding(cur.children[cur.next]));
    const uint32_t depth = cur.depth;
    if (visible) {
      const TSNode node = {{at.bytes, at.extent.row, at.extent.column, alias}, child, tree};
      const uint32_t index = (uint32_t)sink->size;
      if (!(ok = emit(sink, node, depth, &last_start))) break;
      if (ts_subtree_child_count(*child) == 0) continue;
      if (!(ok = save(&saved, &top, &room, &cur))) break;
      cur = open_frame(language, child, at, index, depth + 1);
    } else if (ts_subtree_visible_child_count(*child) > 0) {
      /* A hidden node's children are its parent's, at its depth. */
      if (!(ok = save(&saved, &top, &room, &cur))) break;
      cur = open_frame(language, child, at, NO_ENTRY, depth);
    }
  }
  free(saved);
  return ok;
}

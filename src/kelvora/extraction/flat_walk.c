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
  Length position;    /* where child `next` starts */
  uint32_t entry;     /* the entry of this subtree, or NO_ENTRY for a hidden one */
  uint32_t depth;     /* the depth its visible children get */
  uint32_t waiting;   /* where the entries that end with this subtree begin in `ends` */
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
STEP Frame open_frame(const TSLanguage *language, const SubtreeHeapData *subtree, Length at, uint32_t entry,
                      uint32_t depth, uint32_t waiting) {
  Frame f;
  f.children = (const Subtree *)subtree - subtree->child_count;
  f.count = subtree->child_count;
  f.next = 0;
  f.structural = 0;
  f.aliases = ts_language_alias_sequence(language, subtree->production_id);
  f.position = at; /* a subtree starts where its first child does */
  f.entry = entry;
  f.depth = depth;
  f.waiting = waiting;
  return f;
}

/* `items` with room for one more of `size` bytes past `top`, doubled when
 * full; null when it cannot grow (`items` is then left as it was). */
STEP void *with_room(void *items, size_t top, size_t *room, size_t size) {
  if (top < *room) return items;
  void *more = realloc(items, *room * 2 * size);
  if (more) *room *= 2;
  return more;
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
   * while entries are written; its parents wait in `saved`. A subtree that is
   * its parent's last child takes the parent's frame: the parent then only
   * waits for its end, kept in `ends`. */
  size_t room = FIRST_FRAMES, top = 0, ends_room = FIRST_FRAMES, ends_top = 0;
  Frame *saved = malloc(room * sizeof(Frame));
  uint32_t *ends = malloc(ends_room * sizeof(uint32_t));
  bool ok = saved && ends;
  const Length start = {root.context[0], {root.context[1], root.context[2]}};
  Frame cur = open_frame(language, subtree->ptr, start, 0, 1, 0);
  while (ok) {
    if (cur.next == cur.count) {
      const uint32_t end = (uint32_t)sink->size;
      if (cur.entry != NO_ENTRY) sink->data[cur.entry].end = end;
      while (ends_top > cur.waiting) sink->data[ends[--ends_top]].end = end;
      if (top == 0) break;
      cur = saved[--top];
      continue;
    }
    const Subtree child = cur.children[cur.next];
    /* A leaf may be held in place; a subtree with children never is. */
    const bool in_place = child.data.is_inline;
    bool visible = in_place ? child.data.visible : child.ptr->visible;
    TSSymbol alias = 0;
    if (!(in_place ? child.data.extra : child.ptr->extra)) {
      if (cur.aliases) {
        alias = cur.aliases[cur.structural];
        visible |= alias != 0;
      }
      cur.structural++;
    }
    const Length at = cur.position;
    cur.position = length_add(cur.position, ts_subtree_size(child));
    const bool last = ++cur.next == cur.count;
    if (!last) cur.position = length_add(cur.position, ts_subtree_padding(cur.children[cur.next]));
    const uint32_t depth = cur.depth;
    uint32_t entry = NO_ENTRY, inner = depth;
    if (visible) {
      const TSNode node = {{at.bytes, at.extent.row, at.extent.column, alias}, &cur.children[cur.next - 1], tree};
      entry = (uint32_t)sink->size;
      inner = depth + 1;
      if (!(ok = emit(sink, node, depth, &last_start))) break;
      if (in_place || child.ptr->child_count == 0) continue;
    } else if (in_place || child.ptr->child_count == 0 || child.ptr->visible_child_count == 0) {
      /* A hidden node's children are its parent's, at its depth. */
      continue;
    }
    uint32_t waiting;
    if (last) {
      if (cur.entry != NO_ENTRY) {
        uint32_t *more = with_room(ends, ends_top, &ends_room, sizeof *ends);
        if (!(ok = more != NULL)) break;
        ends = more;
        ends[ends_top++] = cur.entry;
      }
      waiting = cur.waiting;
    } else {
      Frame *more = with_room(saved, top, &room, sizeof *saved);
      if (!(ok = more != NULL)) break;
      saved = more;
      saved[top++] = cur;
      waiting = (uint32_t)ends_top;
    }
    cur = open_frame(language, child.ptr, at, entry, inner, waiting);
  }
  free(saved);
  free(ends);
  return ok;
}

void kelvora_flat_symbols(const KelvoraFlatEntry *entries, size_t count, TSSymbol *out) {
  for (size_t i = 0; i < count; i++) {
    const TSNode n = entries[i].node;
    TSSymbol symbol = n.context[3]; /* the alias, where there is one */
    if (!symbol) symbol = ts_subtree_symbol(*(const Subtree *)n.id);
    out[i] = symbol == ts_builtin_sym_error ? symbol : n.tree->language->public_symbol_map[symbol];
  }
}

/* The first node of its own under a hidden subtree, as ts_node_child(node, 0)
 * finds it: a child that is visible or aliased, else the first of a hidden
 * child that holds one. Null where there is none. */
static const void *first_visible_slot(const TSLanguage *language, Subtree parent) {
  for (;;) {
    if (ts_subtree_child_count(parent) == 0 || parent.ptr->visible_child_count == 0) return NULL;
    const Subtree *kids = ts_subtree_children(parent);
    const TSSymbol *aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
    const Subtree *inner = NULL;
    uint32_t structural = 0;
    for (uint32_t i = 0; i < parent.ptr->child_count && !inner; i++) {
      const Subtree kid = kids[i];
      TSSymbol alias = 0;
      if (!ts_subtree_extra(kid)) {
        if (aliases) alias = aliases[structural];
        structural++;
      }
      if (ts_subtree_visible(kid) || alias) return &kids[i];
      if (ts_subtree_child_count(kid) > 0 && kid.ptr->visible_child_count > 0) inner = &kids[i];
    }
    if (!inner) return NULL;
    parent = *inner;
  }
}

/* Hidden children a field may be inherited through before the lookup is left
 * to the runtime: its own recursion has no bound, this one does. */
enum { MAX_INHERITED_DEPTH = 64 };

static const void *field_in(const TSLanguage *language, Subtree tree, TSFieldId field_id, bool *none,
                            unsigned depth);

/* One level of the lookup of kelvora_field_target in `*tree`, a node's subtree
 * or a hidden child that passes a field on to it. Where the answer is that of
 * a hidden child's (the field's last entry is inherited), `*tree` becomes that
 * child and `*descend` is set. Inlined: most lookups end at their first level,
 * and there, without `deep`, a field inherited at all only sets `*descend`
 * (the lookup of `*tree` is then made again, deep), so that the first level
 * stays a loop that makes no call. */
STEP const void *field_level(const TSLanguage *language, Subtree *tree, TSFieldId field_id, bool *none,
                             unsigned depth, bool *descend, bool deep) {
  *none = false;
  *descend = false;
  const Subtree self = *tree;
  /* Where ts_node_child_by_field_id gives null at once. */
  if (ts_subtree_child_count(self) == 0 || self.ptr->visible_child_count == 0) {
    *none = true;
    return NULL;
  }
  const TSFieldMapEntry *map, *map_end;
  ts_language_field_map(language, self.ptr->production_id, &map, &map_end);
  /* The entries are sorted by field id: those of `field_id` are read in turn. */
  while (map != map_end && map->field_id < field_id) map++;
  const TSFieldMapEntry *last = map;
  while (last != map_end && last->field_id == field_id) last++;
  if (map == last) {
    *none = true;
    return NULL;
  }
  const Subtree *children = ts_subtree_children(self);
  const TSSymbol *aliases = ts_language_alias_sequence(language, self.ptr->production_id);
  uint32_t structural = 0;
  for (uint32_t i = 0; i < self.ptr->child_count; i++) {
    const Subtree child = children[i];
    if (ts_subtree_extra(child)) continue;
    const uint32_t index = structural++;
    if (index < map->child_index) continue;
    if (map->inherited) {
      if (!deep) {
        *descend = true;
        return NULL;
      }
      /* The field's last entry: the answer is the hidden child's. */
      if (map + 1 == last) {
        *tree = child;
        *descend = true;
        return NULL;
      }
      const void *found = field_in(language, child, field_id, none, depth + 1);
      if (found || !*none) return found;
      *none = false;
    } else if (ts_subtree_visible(child) || (aliases && aliases[index] != 0)) {
      return &children[i];
    } else if (ts_subtree_child_count(child) > 0 && child.ptr->visible_child_count > 0) {
      /* A hidden child stands for its first node of its own. */
      return first_visible_slot(language, child);
    }
    /* One with none under it (a hidden token) leaves the field to its next entry. */
    if (++map == last) break;
  }
  *none = true;
  return NULL;
}

static const void *field_in(const TSLanguage *language, Subtree tree, TSFieldId field_id, bool *none,
                            unsigned depth) {
  for (bool descend = true; descend; depth++) {
    if (depth > MAX_INHERITED_DEPTH) {
      *none = false;
      return NULL;
    }
    const void *found = field_level(language, &tree, field_id, none, depth, &descend, true);
    if (!descend) return found;
  }
  return NULL;
}

const void *kelvora_field_target(TSNode self, TSFieldId field_id, bool *none) {
  *none = false;
  if (!field_id || !self.id) return NULL;
  const TSLanguage *language = self.tree->language;
  Subtree tree = *(const Subtree *)self.id;
  bool descend = false;
  const void *found = field_level(language, &tree, field_id, none, 0, &descend, false);
  return descend ? field_in(language, tree, field_id, none, 0) : found;
}

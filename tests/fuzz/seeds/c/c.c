/*
 * A tiny C sample: a struct, a static helper and main.
 */
#include <stdio.h>

struct point { int x; };

static int *make(int n) { return alloc(n); }

int main(void) { return run(); }

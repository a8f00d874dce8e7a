/* A second freestanding program for Mach-O test inputs, shaped differently
 * from tally.c: function pointers in a table, recursion, and a larger body of
 * code. SHAPES_VERSION 2 adds a shape. */

#ifndef SHAPES_VERSION
#define SHAPES_VERSION 1
#endif

#define NOINLINE __attribute__((noinline))

/* kind indexes kMeasures. a, b and c each lie in 1..100 after make_shapes, and only the volumes
   read c. */
struct shape {
  int kind;
  int a, b, c;
};

NOINLINE static long square_area(const struct shape* s) { return (long)s->a * s->a; }
NOINLINE static long rect_area(const struct shape* s) { return (long)s->a * s->b; }
NOINLINE static long tri_area(const struct shape* s) { return (long)s->a * s->b / 2; }
NOINLINE static long box_volume(const struct shape* s) { return rect_area(s) * s->c; }
#if SHAPES_VERSION >= 2
NOINLINE static long prism_volume(const struct shape* s) { return tri_area(s) * s->c; }
#endif

typedef long (*measure_fn)(const struct shape*);
static const measure_fn kMeasures[] = {
    square_area, rect_area, tri_area, box_volume,
#if SHAPES_VERSION >= 2
    prism_volume,
#endif
};
/* Four kinds in version 1 and five in version 2, so kind % KINDS always indexes the table. */
#define KINDS ((int)(sizeof kMeasures / sizeof kMeasures[0]))

static struct shape shapes[32];
long shapes_sum;

/* Euclid's algorithm by recursion. With g starting at 0, gcd(0, m) returns m on the first step. */
NOINLINE static long gcd(long x, long y) { return y == 0 ? x : gcd(y, x % y); }

/* A linear congruential step; the top 24 bits of the new state are returned. */
NOINLINE static unsigned next_random(unsigned* state) {
  *state = *state * 1103515245u + 12345u;
  return *state >> 8;
}

NOINLINE static void make_shapes(unsigned seed) {
  for (int i = 0; i < 32; ++i) {
    shapes[i].kind = (int)(next_random(&seed) % KINDS);
    shapes[i].a = (int)(next_random(&seed) % 100) + 1;
    shapes[i].b = (int)(next_random(&seed) % 100) + 1;
    shapes[i].c = (int)(next_random(&seed) % 100) + 1;
  }
}

NOINLINE static long measure_all(void) {
  long total = 0, g = 0;
  for (int i = 0; i < 32; ++i) {
    const long m = kMeasures[shapes[i].kind](&shapes[i]);
    total += m;
    g = gcd(g, m);
  }
  /* The sum of all measures plus their common divisor. */
  return total + g;
}

/* An insertion sort, ascending by measure, that recomputes each measure at every comparison. It
   returns the largest measure, which ends up at index 31. */
NOINLINE static long sort_by_area(void) {
  for (int i = 1; i < 32; ++i) {
    struct shape key = shapes[i];
    const long k = kMeasures[key.kind](&key);
    int j = i - 1;
    while (j >= 0 && kMeasures[shapes[j].kind](&shapes[j]) > k) {
      shapes[j + 1] = shapes[j];
      --j;
    }
    shapes[j + 1] = key;
  }
  return kMeasures[shapes[31].kind](&shapes[31]);
}

long shapes_run(unsigned seed) {
  make_shapes(seed);
  shapes_sum = measure_all() + sort_by_area();
  return shapes_sum;
}

/* Only the low seven bits are kept, so the result lies in 0..127. */
int start(void) { return (int)(shapes_run(42) & 0x7F); }

/* A small freestanding program for building Mach-O test inputs: several
 * functions that call each other across the code, a jump table, constant data
 * reached RIP-relative, and writable data. TALLY_VERSION 2 inserts code in the
 * middle, so that most call and data distances change between the builds. */

#ifndef TALLY_VERSION
#define TALLY_VERSION 1
#endif

#define NOINLINE __attribute__((noinline))

static const char kWords[][12] = {"alpha", "bravo", "charlie", "delta",   "echo",
                                  "foxtrot", "golf", "hotel",  "india",   "juliett"};
static unsigned table[64];
unsigned long tally_total;

NOINLINE static unsigned mix(unsigned a, unsigned b) {
  a ^= b + 0x9E3779B9u + (a << 6) + (a >> 2);
  return a * 0x85EBCA6Bu;
}

NOINLINE static unsigned word_hash(const char* w) {
  unsigned h = 2166136261u;
  while (*w) h = mix(h, (unsigned char)*w++);
  return h;
}

#if TALLY_VERSION >= 2
NOINLINE static unsigned rotate(unsigned v, int by) {
  by &= 31;
  return by == 0 ? v : (v << by) | (v >> (32 - by));
}

NOINLINE static unsigned fold(const unsigned* values, int n) {
  unsigned acc = 0;
  for (int i = 0; i < n; ++i) acc = rotate(acc ^ values[i], i + 3);
  return acc;
}
#endif

NOINLINE static int classify(unsigned v) {
  switch (v % 11) {
    case 0: return 3;
    case 1: return word_hash(kWords[v % 10]) & 7;
    case 2: return (int)(v >> 3) & 15;
    case 3: return 17;
    case 4: return (int)mix(v, 4) & 31;
    case 5: return 5;
    case 6: return (int)(v * 7) & 63;
    case 7: return 29;
    case 8: return (int)word_hash(kWords[(v >> 4) % 10]) & 63;
    default: return 1;
  }
}

NOINLINE static void fill(unsigned seed) {
  for (int i = 0; i < 64; ++i) {
    seed = mix(seed, (unsigned)i);
    table[i] = seed ^ (unsigned)classify(seed);
  }
}

NOINLINE unsigned long tally_run(unsigned seed) {
  fill(seed);
  unsigned long sum = 0;
  for (int i = 0; i < 64; ++i) sum += (unsigned long)classify(table[i]) * (unsigned)(i + 1);
#if TALLY_VERSION >= 2
  sum += fold(table, 64);
#endif
  for (int i = 0; i < 10; ++i) sum += word_hash(kWords[i]) & 0xFF;
  tally_total += sum;
  return sum;
}

int start(void) { return (int)(tally_run(7) & 0x7F); }

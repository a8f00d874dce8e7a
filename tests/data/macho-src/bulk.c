/* A larger freestanding program for Mach-O test inputs and the container
 * benchmark: 1024 generated functions that call shared helpers and each other
 * through a table, so the code is dense with calls as real programs are.
 * BULK_VERSION 2 changes the helpers' size, which moves every later function. */

#ifndef BULK_VERSION
#define BULK_VERSION 1
#endif

#define NOINLINE __attribute__((noinline))

typedef unsigned (*step_fn)(unsigned);
extern const step_fn bulk_steps[1024];
unsigned bulk_state[256];

NOINLINE static unsigned twist(unsigned v, unsigned k) {
  v ^= v >> 15;
  v *= 0x2C1B3C6Du + k;
#if BULK_VERSION >= 2
  v ^= v >> 12;
  v *= 0x297A2D39u;
#endif
  return v ^ (v >> 16);
}

NOINLINE static unsigned store(unsigned slot, unsigned v) {
  bulk_state[slot & 255] += v;
  return bulk_state[(slot * 7) & 255];
}

NOINLINE static unsigned pick(unsigned v, unsigned n) {
  return bulk_steps[(v ^ n) & 1023]((v >> 3) + n);
}

/* Each function mixes its argument with its own constant; every fourth one
 * also goes through the table. */
#define FN(id, n)                                                    \
  NOINLINE static unsigned id(unsigned x) {                          \
    unsigned v = twist(x, (n)) + store((n), x);                      \
    if (((n) & 3) == 0 && (v & 0xF00) == 0) v += pick(v, (n) + 1);  \
    return v * ((n) | 1) + bulk_state[(n) & 255];                    \
  }
#define FN4(p, b) FN(p##0, (b)) FN(p##1, (b) + 1) FN(p##2, (b) + 2) FN(p##3, (b) + 3)
#define FN16(p, b) FN4(p##0, (b)) FN4(p##1, (b) + 4) FN4(p##2, (b) + 8) FN4(p##3, (b) + 12)
#define FN64(p, b) FN16(p##0, (b)) FN16(p##1, (b) + 16) FN16(p##2, (b) + 32) FN16(p##3, (b) + 48)
#define FN256(p, b) FN64(p##0, (b)) FN64(p##1, (b) + 64) FN64(p##2, (b) + 128) FN64(p##3, (b) + 192)
FN256(f0, 0)
FN256(f1, 256)
FN256(f2, 512)
FN256(f3, 768)

#define REF4(p) p##0, p##1, p##2, p##3,
#define REF16(p) REF4(p##0) REF4(p##1) REF4(p##2) REF4(p##3)
#define REF64(p) REF16(p##0) REF16(p##1) REF16(p##2) REF16(p##3)
#define REF256(p) REF64(p##0) REF64(p##1) REF64(p##2) REF64(p##3)
const step_fn bulk_steps[1024] = {REF256(f0) REF256(f1) REF256(f2) REF256(f3)};

int start(void) {
  unsigned v = 1;
  for (unsigned i = 0; i < 4096; ++i) v = bulk_steps[v & 1023](v + i);
  return (int)(v & 0x7F);
}

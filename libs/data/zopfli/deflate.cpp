// Entry point of the optimiser (not yet compressing).
#include "zopfli.h"

int ZopfliDeflate(const Zopflioptions* options, int final, const unsigned char* in, size_t insize,
                  unsigned char* bp, unsigned char** out, size_t* outsize) {
  (void)options; (void)final; (void)in; (void)insize; (void)bp; (void)out; (void)outsize;
  return ZOPFLI_ERROR_INTERNAL;
}

// The Brotli decoder's functions the program uses (the embedded interface table's files),
// opened on their first call (platform/libraries.h): the table is read once the desktop shell
// serves its pages, after the socket answers.
#include <brotli/decode.h>

#include "platform/linux/lazy_library.h"

ORVANE_LAZY_LIBRARY(brotli_library, "libbrotlidec.so.1")

extern "C" {

// Without the library no decoder is made, and the caller reports the file as unreadable.
ORVANE_LAZY_FUNCTION(brotli_library(), BrotliDecoderState*, BrotliDecoderCreateInstance, nullptr,
                     (brotli_alloc_func alloc, brotli_free_func free, void* opaque), (alloc, free, opaque))
ORVANE_LAZY_FUNCTION(brotli_library(), void, BrotliDecoderDestroyInstance, , (BrotliDecoderState * state), (state))
ORVANE_LAZY_FUNCTION(brotli_library(), BrotliDecoderResult, BrotliDecoderDecompressStream, BROTLI_DECODER_RESULT_ERROR,
                     (BrotliDecoderState * state, size_t* available_in, const uint8_t** next_in, size_t* available_out,
                      uint8_t** next_out, size_t* total_out),
                     (state, available_in, next_in, available_out, next_out, total_out))

}  // extern "C"

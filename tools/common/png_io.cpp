// PNG through libpng. libpng reports errors by longjmp, so the frames that
// call setjmp hold no objects with destructors: all state lives in a context
// owned by the caller, and every path destroys the png structs.
#include "tools/common/tensor_io_internal.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "infra/common/regular_file.h"
#include "tools/common/file_bytes.h"

namespace tarvo_tools {
namespace {

// Deflate cannot expand more than about 1032 to 1: a header announcing more
// pixels than that is a damaged or hostile file, refused before allocating.
const uint64_t MAX_INFLATE_RATIO = 1032;

// Links ReadPng and WritePng to the libpng callbacks, which reach it through the pointer given at
// creation. It owns neither the descriptor nor the output vector, so both must outlive the Decode
// or Encode call.
struct PngContext {
    char message[256] = {0};
    // Reading: the file, read as libpng asks for it.
    int fd = -1;
    uint64_t size = 0;
    // Offset of the next unread byte; it never exceeds size, so size - at cannot wrap.
    uint64_t at = 0;
    // Writing: the encoded bytes.
    std::vector<uint8_t>* encoded = nullptr;
};

// libpng calls this for its own errors and for png_error below. It must not return, so it copies
// the text, cut to 255 characters, and jumps to the setjmp in Decode or Encode.
void OnError(png_structp png, png_const_charp message)
{
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof(ctx->message), "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp)
{
    // Warnings (unknown ancillary chunks, bad gamma) do not stop decoding.
}

// No object with a destructor here: png_error leaves by longjmp.
void ReadFromFile(png_structp png, png_bytep out, size_t count)
{
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    // Comparing with the bytes that remain, rather than adding count to at, keeps a huge count
    // from wrapping. With size 100 and at 90, a request for 11 bytes is refused.
    if (count > ctx->size - ctx->at) {
        png_error(png, "the file ends before the image does (truncated)");
    }
    if (vexa::ReadFullyAt(ctx->fd, out, count, ctx->at) != count) {
        png_error(png, errno == 0 ? "the file ends before the image does (truncated)" : std::strerror(errno));
    }
    ctx->at += count;
}

void WriteToMemory(png_structp png, png_bytep data, size_t count)
{
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    ctx->encoded->insert(ctx->encoded->end(), data, data + count);
}

void FlushNothing(png_structp) {}

// ReadPng words its sentence by this value: a REFUSED message follows the path directly, a
// LIBPNG_ERROR message follows "cannot be decoded:".
enum DecodeResult { DECODED, LIBPNG_ERROR, REFUSED };

static_assert(MAX_TENSOR_ELEMENTS == (int64_t{1} << 28), "the refusal below names the limit");

// Samples per pixel once decoded: a palette becomes RGB, or RGBA with transparency.
uint64_t OutputChannels(png_structp png, png_infop info, int color)
{
    // Before expansion libpng counts a palette image as one channel, the index.
    if (color == PNG_COLOR_TYPE_PALETTE) {
        return png_get_valid(png, info, PNG_INFO_tRNS) != 0 ? 4 : 3;
    }
    return png_get_channels(png, info);
}

// Decodes ctx's bytes into `image`; REFUSED leaves the reason in ctx->message.
DecodeResult Decode(PngContext* ctx, PngImage* image)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
    if (png == nullptr) {
        std::snprintf(ctx->message, sizeof(ctx->message), "libpng could not start");
        return LIBPNG_ERROR;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(ctx->message, sizeof(ctx->message), "libpng could not start");
        return LIBPNG_ERROR;
    }
    // A libpng error from here on resumes at this point with a non-zero value. png and info are
    // set before it and stay unchanged until destroyed, so they are still valid after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return LIBPNG_ERROR;
    }
    png_set_read_fn(png, ctx, ReadFromFile);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int color = png_get_color_type(png, info);
    const char* refusal = nullptr;
    // Refusals come before any pixel memory is taken. The sample product cannot wrap: each side is
    // at most 2^31 - 1, so even four channels stay below 2^64.
    if (depth == 16) {
        refusal = "has 16 bits per channel; only 8-bit PNG images are supported";
    } else if (color == PNG_COLOR_TYPE_GRAY_ALPHA) {
        refusal = "is gray with alpha; only gray, RGB and RGBA PNG images are supported";
    } else if (static_cast<uint64_t>(width) * height * OutputChannels(png, info, color) >
               static_cast<uint64_t>(MAX_TENSOR_ELEMENTS)) {
        refusal = "is too large: its header announces more than 268435456 (2^28) samples, the most a tensor may hold";
    } else {
        // Bytes of one unexpanded row: its bits rounded up to whole bytes, plus one filter byte. A
        // 1-bit gray row 10 pixels wide takes (10 + 7) / 8 + 1 = 3 bytes. A 100-byte file may
        // announce at most 103200 such bytes.
        const uint64_t rawRow = (static_cast<uint64_t>(width) * png_get_channels(png, info) * depth + 7) / 8 + 1;
        if (rawRow * height > MAX_INFLATE_RATIO * ctx->size) {
            refusal = "announces more pixels than its bytes can hold";
        }
    }
    if (refusal != nullptr) {
        std::snprintf(ctx->message, sizeof(ctx->message), "%s", refusal);
        png_destroy_read_struct(&png, &info, nullptr);
        return REFUSED;
    }
    // These requests take effect in png_read_row and bring each accepted image to 8 bits per
    // sample. Only a palette's transparency becomes an alpha channel; that of gray or RGB leaves
    // the channel count alone.
    if (color == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
            png_set_tRNS_to_alpha(png);
        }
    } else if (color == PNG_COLOR_TYPE_GRAY && depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    // Gives 7 passes for an Adam7 image and 1 otherwise. It must come before png_read_update_info,
    // which fixes the row layout queried below.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    image->width = width;
    image->height = height;
    image->channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // LoadTensor indexes pixels as (y * w + x) * c + ch, which needs one byte per sample and no
    // row padding.
    if (rowBytes != static_cast<size_t>(width) * static_cast<size_t>(image->channels)) {
        png_error(png, "unexpected row layout after expansion");
    }
    // The buffer belongs to ReadPng's image, so it is released normally even when a row error
    // jumps out of this frame.
    image->pixels.assign(rowBytes * height, 0);
    // Each pass adds pixels that earlier ones left out, so the same buffer must be handed back
    // every time.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, image->pixels.data() + static_cast<size_t>(y) * rowBytes, nullptr);
        }
    }
    // Reads on to the end chunk, so a file cut off after its last row still fails.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return DECODED;
}

// Relies on WritePng's checks: rows are addressed from the extents alone, and a channel count
// other than 1 or 3 is written as RGBA.
bool Encode(PngContext* ctx, const PngImage* image)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, OnError, OnWarning);
    if (png == nullptr) {
        std::snprintf(ctx->message, sizeof(ctx->message), "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(ctx->message, sizeof(ctx->message), "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, ctx, WriteToMemory, FlushNothing);
    const int color = image->channels == 1 ? PNG_COLOR_TYPE_GRAY
                      : image->channels == 3 ? PNG_COLOR_TYPE_RGB
                                             : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, image->width, image->height, 8, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t rowBytes = static_cast<size_t>(image->width) * static_cast<size_t>(image->channels);
    for (png_uint_32 y = 0; y < image->height; ++y) {
        png_write_row(png, image->pixels.data() + static_cast<size_t>(y) * rowBytes);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool ReadPng(const std::string& path, PngImage& image, std::string& error)
{
    // Read as it is decoded: the header is judged before the image is
    // allocated, and the file itself is never held whole.
    RegularFileReader file;
    FileReadError failure;
    std::vector<uint8_t> signature;
    if (!file.Open(path, failure)) {
        error = failure.Sentence(path) + ".";
        return false;
    }
    // The size is tested first so that eight bytes exist to compare; a 5-byte file stops there.
    if (file.Size() < 8 || !file.Read(0, 8, signature, failure) || png_sig_cmp(signature.data(), 0, 8) != 0) {
        error = path + " is not a PNG file (its signature is wrong).";
        return false;
    }
    // The signature check above does not move ctx.at, so decoding starts at byte 0 and libpng
    // reads the signature itself.
    PngContext ctx;
    ctx.fd = file.Descriptor();
    ctx.size = file.Size();
    PngImage decoded;
    const DecodeResult result = Decode(&ctx, &decoded);
    if (result == REFUSED) {
        error = path + " " + ctx.message + ".";
        return false;
    }
    if (result == LIBPNG_ERROR) {
        error = path + " cannot be decoded: " + ctx.message + ".";
        return false;
    }
    image = std::move(decoded);
    return true;
}

bool WritePng(const std::string& path, const PngImage& image, std::string& error)
{
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        error = "cannot write " + path + ": a PNG image needs 1, 3 or 4 channels, not " +
                std::to_string(image.channels) + ".";
        return false;
    }
    // The pixel count must match exactly because Encode takes its row pointers from this buffer: a
    // 2 x 3 RGB image needs 18 bytes.
    if (image.width == 0 || image.height == 0 || image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * static_cast<size_t>(image.channels)) {
        error = "cannot write " + path + ": a " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                " image cannot be stored as PNG.";
        return false;
    }
    // Encoding goes to memory first, so a libpng failure leaves the file at path untouched.
    std::vector<uint8_t> encoded;
    PngContext ctx;
    ctx.encoded = &encoded;
    if (!Encode(&ctx, &image)) {
        error = "cannot write " + path + ": libpng failed: " + ctx.message + ".";
        return false;
    }
    return WriteWholeFile(path, encoded, error);
}

} // namespace tarvo_tools

#ifndef TARVO_HALF_FALLBACK
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Clamp-to-border: a read outside the image gives zeros.
__constant sampler_t SAMPLER = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

#ifdef TARVO_HALF_FALLBACK
// Without cl_khr_fp16 there is no half arithmetic: every half operation is
// done in float and rounded to half (ties to even) before its result is used.
// A float holds the exact sum, difference or product of two halves closely
// enough that this gives the same result as the half operation itself.
//
// The rounding stays in registers: adding 1.5 times 2^13 times the float's
// power of two (2^-1 below 2^-14, where halves are subnormal) puts the sum in
// a binade whose last bit is exactly one step of the half grid, for either
// sign, so the float addition rounds the value to that grid, ties to even;
// subtracting again is exact. Whatever rounds past 65504 is infinity; NaN
// stays NaN; the sign is put back, so values that round to zero keep it.
#define DEFINE_ROUND_TO_HALF_IN_BITS(name, floatn, uintn)                                          \
    floatn name(floatn value)                                                                    \
    {                                                                                            \
        const uintn bits = as_##uintn(value);                                                    \
        const uintn power = clamp(bits & 0x7f800000u, (uintn)(0x38800000u), (uintn)(0x47800000u)); \
        const floatn step = as_##floatn(power + 0x06c00000u);                                    \
        floatn rounded = (value + step) - step;                                                  \
        rounded = fabs(value) >= 65520.0f ? (floatn)(INFINITY) : rounded;                         \
        return as_##floatn(as_##uintn(rounded) | (bits & 0x80000000u));                          \
    }

// Coordinates as (row, column) pairs, the two blend rows as one float8.
DEFINE_ROUND_TO_HALF_IN_BITS(RoundToHalfInBits2, float2, uint2)
DEFINE_ROUND_TO_HALF_IN_BITS(RoundToHalfInBits4, float4, uint4)
DEFINE_ROUND_TO_HALF_IN_BITS(RoundToHalfInBits8, float8, uint8)

#if defined(__F16C__) && defined(__FLT16_MANT_DIG__) && !defined(TARVO_HALF_ROUNDING_IN_BITS)
// A CPU with F16C converts float to half and back in one instruction each,
// ties to even as IEEE 754 defines it: the same bits as above, for a fraction
// of the cost. The compiler offers it through _Float16.
typedef _Float16 Half2 __attribute__((ext_vector_type(2)));
typedef _Float16 Half4 __attribute__((ext_vector_type(4)));
typedef _Float16 Half8 __attribute__((ext_vector_type(8)));
#define DEFINE_ROUND_TO_HALF(name, floatn, halfn)                                  \
    floatn name(floatn value)                                                    \
    {                                                                            \
        return __builtin_convertvector(__builtin_convertvector(value, halfn), floatn); \
    }
DEFINE_ROUND_TO_HALF(RoundToHalf2, float2, Half2)
DEFINE_ROUND_TO_HALF(RoundToHalf4, float4, Half4)
DEFINE_ROUND_TO_HALF(RoundToHalf8, float8, Half8)
#else
#define RoundToHalf2 RoundToHalfInBits2
#define RoundToHalf4 RoundToHalfInBits4
#define RoundToHalf8 RoundToHalfInBits8
#endif
#endif

// Where work-item (x, y) of a resize kernel stands: declares pixel = (x, y),
// its destination column ow and row oh, and origin, the source image origin
// of the same channel block (x / out_w) and batch (y / out_h). A work-item
// outside the bounds returns at once. A macro, not a helper with pointer
// outputs: those become private-memory stores and loads wherever the compiler
// does not inline the helper. The row's quotient is the same for a whole row
// of work-items, and the compiler takes it out of the loop over them.
#define DESTINATION_POSITION(global_size_dim0, global_size_dim1, input_h, input_w, out_h, out_w)              \
    const int2 pixel = (int2)(get_global_id(0), get_global_id(1));                                          \
    if (pixel.x >= (global_size_dim0) || pixel.y >= (global_size_dim1)) {                                   \
        return;                                                                                              \
    }                                                                                                        \
    const int ow = pixel.x % (out_w);                                                                        \
    const int oh = pixel.y % (out_h);                                                                        \
    const int2 origin = (int2)(mul24(pixel.x / (out_w), (input_w)), mul24(pixel.y / (out_h), (input_h)))

// The four source pixels around a sample, read with `read` (read_imagef or
// read_imageh) into the last four arguments.
#define READ_NEIGHBOURS(read, input, origin, w_lf, w_uf, h_lf, h_uf, top_left, top_right, bottom_left, bottom_right) \
    do {                                                                                                             \
        (top_left) = read((input), SAMPLER, (origin) + (int2)((w_lf), (h_lf)));                                      \
        (top_right) = read((input), SAMPLER, (origin) + (int2)((w_uf), (h_lf)));                                     \
        (bottom_left) = read((input), SAMPLER, (origin) + (int2)((w_lf), (h_uf)));                                   \
        (bottom_right) = read((input), SAMPLER, (origin) + (int2)((w_uf), (h_uf)));                                  \
    } while (0)

// The three multiply-adds of the bilinear blend, in the vector type `type`
// of the four pixels: across each row by w_gap, then down by h_gap.
#define BLEND(type, top_left, top_right, bottom_left, bottom_right, w_gap, h_gap, out)         \
    do {                                                                                       \
        const type top = mad((top_right) - (top_left), (type)(w_gap), (top_left));             \
        const type bottom = mad((bottom_right) - (bottom_left), (type)(w_gap), (bottom_left)); \
        (out) = mad(bottom - top, (type)(h_gap), top);                                         \
    } while (0)

// The bilinear sample of the source block at `origin` at the float source
// coordinates (scale_h, scale_w), both at least 0: neighbours, weights and
// blend in float. Returned as a value: nothing goes through private memory
// whether or not the compiler inlines it; inlined, a launch saves the call.
__attribute__((always_inline)) float4 SampleInFloat(__read_only image2d_t input, int2 origin, float scale_h,
                                                    float scale_w, int input_h, int input_w)
{
    // Truncation clamped at 0 is the floor clamped at 0 (they differ only
    // below zero), without the device's floor, a library call on some.
    const int h_lf = max(0, convert_int(scale_h));
    const int h_uf = min(input_h - 1, h_lf + 1);
    const int w_lf = max(0, convert_int(scale_w));
    const int w_uf = min(input_w - 1, w_lf + 1);

    const float h_gap = scale_h - (float)h_lf;
    const float w_gap = scale_w - (float)w_lf;

    float4 top_left, top_right, bottom_left, bottom_right;
    READ_NEIGHBOURS(read_imagef, input, origin, w_lf, w_uf, h_lf, h_uf, top_left, top_right, bottom_left,
                    bottom_right);
    float4 out;
    BLEND(float4, top_left, top_right, bottom_left, bottom_right, w_gap, h_gap, out);
    return out;
}

// Half-pixel centres, float arithmetic.
__kernel void Bilinear(__private const int global_size_dim0,
                       __private const int global_size_dim1,
                       __read_only image2d_t input,
                       __write_only image2d_t output,
                       __private const float h_scale,
                       __private const float w_scale,
                       __private const int input_h,
                       __private const int input_w,
                       __private const int out_h,
                       __private const int out_w)
{
    DESTINATION_POSITION(global_size_dim0, global_size_dim1, input_h, input_w, out_h, out_w);

    const float scale_h = max(((float)oh + 0.5f) * h_scale - 0.5f, 0.0f);
    const float scale_w = max(((float)ow + 0.5f) * w_scale - 0.5f, 0.0f);
    write_imagef(output, pixel, SampleInFloat(input, origin, scale_h, scale_w, input_h, input_w));
}

// Aligned corners as "Bilinear" computes: coordinates, weights and blend in
// float (source = destination x scale, no half-pixel offset), rounded to half
// only when the image is written.
__kernel void BilinearAlignCornersFloat(__private const int global_size_dim0,
                                        __private const int global_size_dim1,
                                        __read_only image2d_t input,
                                        __write_only image2d_t output,
                                        __private const float h_scale,
                                        __private const float w_scale,
                                        __private const int input_h,
                                        __private const int input_w,
                                        __private const int out_h,
                                        __private const int out_w)
{
    DESTINATION_POSITION(global_size_dim0, global_size_dim1, input_h, input_w, out_h, out_w);

    const float scale_h = (float)oh * h_scale;
    const float scale_w = (float)ow * w_scale;
    write_imagef(output, pixel, SampleInFloat(input, origin, scale_h, scale_w, input_h, input_w));
}

// Aligned corners; coordinates, weights and blend in half precision.
__kernel void BilinearAlignCorners(__private const int global_size_dim0,
                                   __private const int global_size_dim1,
                                   __read_only image2d_t input,
                                   __write_only image2d_t output,
                                   __private const float h_scale,
                                   __private const float w_scale,
                                   __private const int input_h,
                                   __private const int input_w,
                                   __private const int out_h,
                                   __private const int out_w)
{
    DESTINATION_POSITION(global_size_dim0, global_size_dim1, input_h, input_w, out_h, out_w);

    // The product is formed in float, then kept as a half.
#ifdef TARVO_HALF_FALLBACK
    const float2 position =
        RoundToHalf2(RoundToHalf2(convert_float2((int2)(oh, ow))) * (float2)(h_scale, w_scale));
    const float scale_h = position.x;
    const float scale_w = position.y;
#else
    const half scale_h = convert_half_rte((float)convert_half_rte(oh) * h_scale);
    const half scale_w = convert_half_rte((float)convert_half_rte(ow) * w_scale);
#endif

    // Above 2048 a half coordinate can round past the last row or column;
    // the low neighbour is kept inside the block so it never reads the
    // border or the next channel block.
    const int h_lf = min(input_h - 1, max(0, convert_int(scale_h))); // floor, as in Bilinear
    const int h_uf = min(input_h - 1, h_lf + 1);
    const int w_lf = min(input_w - 1, max(0, convert_int(scale_w)));
    const int w_uf = min(input_w - 1, w_lf + 1);

#ifdef TARVO_HALF_FALLBACK
    const float2 gap = RoundToHalf2(position - RoundToHalf2(convert_float2((int2)(h_lf, w_lf))));
    const float h_gap = gap.x;
    const float w_gap = gap.y;

    float4 top_left, top_right, bottom_left, bottom_right;
    READ_NEIGHBOURS(read_imagef, input, origin, w_lf, w_uf, h_lf, h_uf, top_left, top_right, bottom_left,
                    bottom_right);

    // Top and bottom rows blended side by side.
    const float8 left = (float8)(top_left, bottom_left);
    const float8 right = (float8)(top_right, bottom_right);
    const float8 rows = RoundToHalf8(RoundToHalf8(RoundToHalf8(right - left) * w_gap) + left);
    const float4 top = rows.lo;
    const float4 bottom = rows.hi;
    const float4 out = RoundToHalf4(RoundToHalf4(RoundToHalf4(bottom - top) * h_gap) + top);

    write_imagef(output, pixel, out);
#else
    const half h_gap = scale_h - convert_half(h_lf);
    const half w_gap = scale_w - convert_half(w_lf);

    half4 top_left, top_right, bottom_left, bottom_right;
    READ_NEIGHBOURS(read_imageh, input, origin, w_lf, w_uf, h_lf, h_uf, top_left, top_right, bottom_left,
                    bottom_right);
    half4 out;
    BLEND(half4, top_left, top_right, bottom_left, bottom_right, w_gap, h_gap, out);

    write_imageh(output, pixel, out);
#endif
}

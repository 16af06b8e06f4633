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
float RoundToHalf(float value)
{
    ushort bits;
    vstore_half_rte(value, 0, (__private half*)&bits);
    return vload_half(0, (__private const half*)&bits);
}

float4 RoundToHalf4(float4 value)
{
    ushort4 bits;
    vstore_half4_rte(value, 0, (__private half*)&bits);
    return vload_half4(0, (__private const half*)&bits);
}
#endif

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
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= global_size_dim0 || y >= global_size_dim1) {
        return;
    }

    const int ow = x % out_w;
    const int cb = x / out_w;
    const int ob = y / out_h;
    const int oh = y % out_h;

    float scale_h = ((float)oh + 0.5f) * h_scale - 0.5f;
    float scale_w = ((float)ow + 0.5f) * w_scale - 0.5f;
    scale_h = max(scale_h, 0.0f);
    scale_w = max(scale_w, 0.0f);

    const int h_lf = max(0, convert_int(floor(scale_h)));
    const int h_uf = min(input_h - 1, h_lf + 1);
    const int w_lf = max(0, convert_int(floor(scale_w)));
    const int w_uf = min(input_w - 1, w_lf + 1);

    const float h_gap = scale_h - (float)h_lf;
    const float w_gap = scale_w - (float)w_lf;

    const int col_offset = mul24(cb, input_w);
    const int row_offset = mul24(ob, input_h);

    const float4 top_left = read_imagef(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_lf));
    const float4 top_right = read_imagef(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_lf));
    const float4 bottom_left = read_imagef(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_uf));
    const float4 bottom_right = read_imagef(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_uf));

    const float4 top = mad(top_right - top_left, (float4)(w_gap), top_left);
    const float4 bottom = mad(bottom_right - bottom_left, (float4)(w_gap), bottom_left);
    const float4 out = mad(bottom - top, (float4)(h_gap), top);

    write_imagef(output, (int2)(x, y), out);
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
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= global_size_dim0 || y >= global_size_dim1) {
        return;
    }

    const int ow = x % out_w;
    const int cb = x / out_w;
    const int ob = y / out_h;
    const int oh = y % out_h;
    const int col_offset = mul24(cb, input_w);
    const int row_offset = mul24(ob, input_h);

#ifdef TARVO_HALF_FALLBACK
    // The product is formed in float, then kept as a half.
    const float scale_h = RoundToHalf(RoundToHalf((float)oh) * h_scale);
    const float scale_w = RoundToHalf(RoundToHalf((float)ow) * w_scale);

    // Above 2048 a half coordinate can round past the last row or column;
    // the low neighbour is kept inside the block so it never reads the
    // border or the next channel block.
    const int h_lf = min(input_h - 1, max(0, convert_int(floor(scale_h))));
    const int h_uf = min(input_h - 1, h_lf + 1);
    const int w_lf = min(input_w - 1, max(0, convert_int(floor(scale_w))));
    const int w_uf = min(input_w - 1, w_lf + 1);

    const float h_gap = RoundToHalf(scale_h - (float)h_lf);
    const float w_gap = RoundToHalf(scale_w - (float)w_lf);

    const float4 top_left = read_imagef(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_lf));
    const float4 top_right = read_imagef(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_lf));
    const float4 bottom_left = read_imagef(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_uf));
    const float4 bottom_right = read_imagef(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_uf));

    const float4 top = RoundToHalf4(RoundToHalf4(RoundToHalf4(top_right - top_left) * w_gap) + top_left);
    const float4 bottom =
        RoundToHalf4(RoundToHalf4(RoundToHalf4(bottom_right - bottom_left) * w_gap) + bottom_left);
    const float4 out = RoundToHalf4(RoundToHalf4(RoundToHalf4(bottom - top) * h_gap) + top);

    write_imagef(output, (int2)(x, y), out);
#else
    // The product is formed in float, then kept as a half.
    const half scale_h = convert_half_rte((float)convert_half_rte(oh) * h_scale);
    const half scale_w = convert_half_rte((float)convert_half_rte(ow) * w_scale);

    const int h_lf = min(input_h - 1, max(0, convert_int(floor(scale_h))));
    const int h_uf = min(input_h - 1, h_lf + 1);
    const int w_lf = min(input_w - 1, max(0, convert_int(floor(scale_w))));
    const int w_uf = min(input_w - 1, w_lf + 1);

    const half h_gap = scale_h - convert_half(h_lf);
    const half w_gap = scale_w - convert_half(w_lf);

    const half4 top_left = read_imageh(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_lf));
    const half4 top_right = read_imageh(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_lf));
    const half4 bottom_left = read_imageh(input, SAMPLER, (int2)(col_offset + w_lf, row_offset + h_uf));
    const half4 bottom_right = read_imageh(input, SAMPLER, (int2)(col_offset + w_uf, row_offset + h_uf));

    const half4 top = mad(top_right - top_left, (half4)(w_gap), top_left);
    const half4 bottom = mad(bottom_right - bottom_left, (half4)(w_gap), bottom_left);
    const half4 out = mad(bottom - top, (half4)(h_gap), top);

    write_imageh(output, (int2)(x, y), out);
#endif
}

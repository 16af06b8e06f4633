#ifndef TARVO_HALF_FALLBACK
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Clamp-to-border: a read outside the image gives zeros.
__constant sampler_t SAMPLER = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

// RGBA half image -> NCHW half buffer; the filler components of the last
// channel block are dropped. With TARVO_HALF_FALLBACK (no cl_khr_fp16) the
// pixel is read as float and stored back to half, exact for half data.
__kernel void ImageToNCHWBuffer(__private const int global_size_dim0,
                                __private const int global_size_dim1,
                                __read_only image2d_t input_ptr,
                                __global half* output,
                                __private const int h,
                                __private const int w,
                                __private const int c)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= global_size_dim0 || y >= global_size_dim1) {
        return;
    }

    const int batch = y / h;
    const int row = y % h;
    const int col = x % w;
    const int c0 = (x / w) * 4;
    const int offset = ((batch * c + c0) * h + row) * w + col;
    const int plane = h * w;
    const int remain = c - c0;

#ifdef TARVO_HALF_FALLBACK
    const float4 value = read_imagef(input_ptr, SAMPLER, (int2)(x, y));
    if (remain >= 4) {
        vstore_half(value.x, offset, output);
        vstore_half(value.y, offset + plane, output);
        vstore_half(value.z, offset + 2 * plane, output);
        vstore_half(value.w, offset + 3 * plane, output);
    } else if (remain == 3) {
        vstore_half(value.x, offset, output);
        vstore_half(value.y, offset + plane, output);
        vstore_half(value.z, offset + 2 * plane, output);
    } else if (remain == 2) {
        vstore_half(value.x, offset, output);
        vstore_half(value.y, offset + plane, output);
    } else if (remain == 1) {
        vstore_half(value.x, offset, output);
    }
#else
    const half4 value = read_imageh(input_ptr, SAMPLER, (int2)(x, y));
    if (remain >= 4) {
        output[offset] = value.x;
        output[offset + plane] = value.y;
        output[offset + 2 * plane] = value.z;
        output[offset + 3 * plane] = value.w;
    } else if (remain == 3) {
        output[offset] = value.x;
        output[offset + plane] = value.y;
        output[offset + 2 * plane] = value.z;
    } else if (remain == 2) {
        output[offset] = value.x;
        output[offset + plane] = value.y;
    } else if (remain == 1) {
        output[offset] = value.x;
    }
#endif
}

#ifndef TARVO_HALF_FALLBACK
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// NCHW half buffer -> RGBA half image, one pixel (four channels) per
// work-item. TARVO_HALF_FALLBACK is set for devices without cl_khr_fp16:
// the buffer stays half and the image CL_HALF_FLOAT, but values pass
// through float, which holds every half exactly.
__kernel void NCHWBufferToImage(__private const int global_size_dim0,
                                __private const int global_size_dim1,
                                __global const half* input_ptr,
                                __write_only image2d_t output,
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
    float4 value = (float4)(0.0f);
    if (remain >= 4) {
        value.x = vload_half(offset, input_ptr);
        value.y = vload_half(offset + plane, input_ptr);
        value.z = vload_half(offset + 2 * plane, input_ptr);
        value.w = vload_half(offset + 3 * plane, input_ptr);
    } else if (remain == 3) {
        value.x = vload_half(offset, input_ptr);
        value.y = vload_half(offset + plane, input_ptr);
        value.z = vload_half(offset + 2 * plane, input_ptr);
    } else if (remain == 2) {
        value.x = vload_half(offset, input_ptr);
        value.y = vload_half(offset + plane, input_ptr);
    } else if (remain == 1) {
        value.x = vload_half(offset, input_ptr);
    }
    write_imagef(output, (int2)(x, y), value);
#else
    half4 value = (half4)(0.0h);
    if (remain >= 4) {
        value.x = input_ptr[offset];
        value.y = input_ptr[offset + plane];
        value.z = input_ptr[offset + 2 * plane];
        value.w = input_ptr[offset + 3 * plane];
    } else if (remain == 3) {
        value.x = input_ptr[offset];
        value.y = input_ptr[offset + plane];
        value.z = input_ptr[offset + 2 * plane];
    } else if (remain == 2) {
        value.x = input_ptr[offset];
        value.y = input_ptr[offset + plane];
    } else if (remain == 1) {
        value.x = input_ptr[offset];
    }
    write_imageh(output, (int2)(x, y), value);
#endif
}

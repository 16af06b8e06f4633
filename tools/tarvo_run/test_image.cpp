/*
 * Paints a reproducible test picture into a half-precision tensor. For each channel of each batch
 * item one Layout is drawn from a single seeded generator, then Sample is evaluated at each pixel,
 * rounded to an 8-bit level and stored. The generator is the only state the channels share, so the
 * order of the loops and of the draws decides the picture a seed gives.
 */
#include "tools/tarvo_run/test_image.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tarvo_run {

namespace {

// Where one channel's features lie, in pixels.
struct Layout {
    double angle;                  // of the gradient
    double discY, discX, discR;    // bright disc
    int64_t rectY0, rectX0, rectY1, rectX1; // inverting rectangle
    int64_t fineY0, fineX0, fineSize;       // checkerboard; stripes beside it
};

// Each draw has its own statement, which fixes their order. Adding, dropping or moving one changes
// this channel and the ones drawn after it, for the same seed.
Layout ChannelLayout(std::mt19937_64& generator, int64_t h, int64_t w)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double small = static_cast<double>(std::min(h, w));
    Layout l;
    l.angle = unit(generator) * 2.0 * M_PI;
    l.discY = (0.2 + 0.6 * unit(generator)) * static_cast<double>(h);
    l.discX = (0.2 + 0.6 * unit(generator)) * static_cast<double>(w);
    l.discR = (0.12 + 0.12 * unit(generator)) * small;
    l.rectY0 = static_cast<int64_t>(unit(generator) * 0.5 * static_cast<double>(h));
    l.rectX0 = static_cast<int64_t>(unit(generator) * 0.5 * static_cast<double>(w));
    // At least one pixel, so a tiny plane still gets a rectangle. With h = 100 the top is at most
    // 49 and the height at most 39, so the rectangle ends inside the plane.
    l.rectY1 = l.rectY0 + std::max<int64_t>(1, static_cast<int64_t>((0.2 + 0.2 * unit(generator)) * static_cast<double>(h)));
    l.rectX1 = l.rectX0 + std::max<int64_t>(1, static_cast<int64_t>((0.2 + 0.2 * unit(generator)) * static_cast<double>(w)));
    l.fineSize = std::max<int64_t>(2, static_cast<int64_t>(0.2 * small));
    l.fineY0 = static_cast<int64_t>(unit(generator) * static_cast<double>(std::max<int64_t>(0, h - l.fineSize)));
    // The patch is two squares wide, hence 2 * fineSize. With w = 3 it is 4 wide, the maximum
    // gives 0, and the patch is cut off at the plane's edge.
    l.fineX0 = static_cast<int64_t>(unit(generator) * static_cast<double>(std::max<int64_t>(0, w - 2 * l.fineSize)));
    return l;
}

double Sample(const Layout& l, int64_t y, int64_t x, int64_t h, int64_t w)
{
    const double u = (static_cast<double>(x) + 0.5) / static_cast<double>(w) - 0.5;
    const double v = (static_cast<double>(y) + 0.5) / static_cast<double>(h) - 0.5;
    // Smooth: a ramp across the whole picture, from 0.1 to 0.6.
    double value = 0.35 + 0.35 * (u * std::cos(l.angle) + v * std::sin(l.angle));
    // Sharp: a disc 0.3 brighter, and a rectangle that inverts what is under it.
    const double dy = static_cast<double>(y) + 0.5 - l.discY;
    const double dx = static_cast<double>(x) + 0.5 - l.discX;
    if (dy * dy + dx * dx <= l.discR * l.discR) {
        value += 0.3;
    }
    // Runs after the disc so that the overlap inverts too: 0.5 becomes 0.8 under the disc, then
    // 0.2.
    if (y >= l.rectY0 && y < l.rectY1 && x >= l.rectX0 && x < l.rectX1) {
        value = 1.0 - value;
    }
    // Fine: a one-pixel checkerboard, then two-pixel vertical stripes.
    if (y >= l.fineY0 && y < l.fineY0 + l.fineSize && x >= l.fineX0 && x < l.fineX0 + 2 * l.fineSize) {
        const bool checker = x < l.fineX0 + l.fineSize;
        // Parity comes from plane coordinates, not patch ones, so stripes starting at an odd x
        // begin with a one-pixel stripe.
        const bool on = checker ? ((x + y) & 1) != 0 : ((x / 2) & 1) != 0;
        // Light and dark pixels differ by 0.4 on any ground: 0.5 becomes 0.7 or 0.3.
        value = 0.6 * value + (on ? 0.4 : 0.0);
    }
    return std::min(1.0, std::max(0.0, value));
}

} // namespace

tarvo_tools::Tensor TestImage(const Shape4& shape, uint64_t seed)
{
    const int64_t n = shape[0];
    const int64_t c = shape[1];
    const int64_t h = shape[2];
    const int64_t w = shape[3];
    tarvo_tools::Tensor tensor;
    tensor.shape = shape;
    tensor.half.resize(static_cast<size_t>(Elements(shape)));
    std::mt19937_64 generator(seed);
    for (int64_t b = 0; b < n; ++b) {
        for (int64_t ch = 0; ch < c; ++ch) {
            const Layout layout = ChannelLayout(generator, h, w);
            // Planes lie batch first, then channel: with c = 3, b = 1 and ch = 2 this is plane 5,
            // counted from 0.
            uint16_t* plane = tensor.half.data() + (b * c + ch) * h * w;
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    const double level = std::nearbyint(Sample(layout, y, x, h, w) * 255.0);
                    // The same conversion as reading an 8-bit PNG sample.
                    plane[y * w + x] = tarvo_tools::FloatToHalf(static_cast<float>(level) / 255.0F);
                }
            }
        }
    }
    return tensor;
}

} // namespace tarvo_run

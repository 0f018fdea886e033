#include "jpeg_extractor/heif_tone.hpp"

#include <algorithm>
#include <cmath>

namespace norvelle::jpeg_extractor {

namespace {

// Steps of the sRGB encoding table over linear light 0..1: fine enough that
// neighbouring steps never skip an 8-bit value in the shadows.
constexpr std::size_t kEncodeSteps = 16384;
// Steps of the HLG system gain table over scene luminance 0..1.
constexpr std::size_t kGainSteps = 4096;
// HLG's reference display peak and its system gamma there (BT.2100).
constexpr double kHlgPeak = 1000.0;
constexpr double kHlgGamma = 1.2;

// SMPTE ST 2084: code value 0..1 → cd/m².
double pq_to_nits(double e) {
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double p = std::pow(e, 1.0 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// BT.2100 HLG inverse OETF: code value 0..1 → scene light 0..1.
double hlg_to_scene(double e) {
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    if (e <= 0.5) return e * e / 3.0;
    return (std::exp((e - c) / a) + b) / 12.0;
}

double srgb_encode(double linear) {
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// Linear-light conversions to BT.709 primaries (same white, D65).
// Rows sum to 1, so grey stays grey.
constexpr std::array<float, 9> kBt2020ToBt709 = {1.660491f,  -0.587641f, -0.072850f, -0.124550f, 1.132900f,
                                                 -0.008350f, -0.018151f, -0.100579f, 1.118730f};
constexpr std::array<float, 9> kDisplayP3ToBt709 = {1.224940f, -0.224940f, 0.0f,       -0.042057f, 1.042057f,
                                                    0.0f,      -0.019638f, -0.078636f, 1.098274f};
// BT.2020 luminance, for HLG's OOTF (HLG is defined on BT.2020 primaries).
constexpr float kLumaR = 0.2627f, kLumaG = 0.6780f, kLumaB = 0.0593f;

}  // namespace

float tone_curve(float x) {
    if (!(x > kToneKnee)) return std::max(x, 0.0f);
    const float t = (x - kToneKnee) / (1.0f - kToneKnee);
    return kToneKnee + (1.0f - kToneKnee) * t / (1.0f + t);
}

SampleMap::SampleMap(int bits, std::uint16_t transfer, std::uint16_t primaries)
    : max_code_((1u << std::clamp(bits, 1, 16)) - 1),
      hdr_(transfer == kTransferPq || transfer == kTransferHlg),
      hlg_(transfer == kTransferHlg),
      convert_gamut_(hdr_ && (primaries == kPrimariesBt2020 || primaries == kPrimariesDisplayP3)) {
    if (!hdr_) {
        scaled_.resize(std::size_t{max_code_} + 1);
        for (std::uint32_t v = 0; v <= max_code_; ++v)
            scaled_[v] = static_cast<std::uint8_t>((v * 255u + max_code_ / 2) / max_code_);
        return;
    }
    if (convert_gamut_) gamut_ = primaries == kPrimariesBt2020 ? kBt2020ToBt709 : kDisplayP3ToBt709;
    light_.resize(std::size_t{max_code_} + 1);
    for (std::uint32_t v = 0; v <= max_code_; ++v) {
        const double e = double(v) / max_code_;
        // PQ: display light relative to reference white. HLG: scene light; the
        // OOTF, which needs the pixel's luminance, comes per pixel.
        light_[v] =
            hlg_ ? static_cast<float>(hlg_to_scene(e)) : static_cast<float>(pq_to_nits(e) / kReferenceWhite);
    }
    if (hlg_) {
        hlg_system_gain_.resize(kGainSteps + 1);
        for (std::size_t i = 0; i <= kGainSteps; ++i) {
            const double y = double(i) / kGainSteps;
            hlg_system_gain_[i] =
                static_cast<float>(std::pow(y, kHlgGamma - 1.0) * kHlgPeak / kReferenceWhite);
        }
    }
    encoded_.resize(kEncodeSteps + 1);
    for (std::size_t i = 0; i <= kEncodeSteps; ++i)
        encoded_[i] = static_cast<std::uint8_t>(std::lround(srgb_encode(double(i) / kEncodeSteps) * 255.0));
}

void SampleMap::map_row(const std::uint16_t* in, std::uint32_t width, unsigned char* out) const {
    if (hdr_) return map_hdr_row(in, width, out);
    const std::size_t n = std::size_t{width} * 3;
    for (std::size_t i = 0; i < n; ++i) out[i] = scaled_[std::min<std::uint32_t>(in[i], max_code_)];
}

void SampleMap::map_hdr_row(const std::uint16_t* in, std::uint32_t width, unsigned char* out) const {
    for (std::uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
        float r = light_[std::min<std::uint32_t>(in[0], max_code_)];
        float g = light_[std::min<std::uint32_t>(in[1], max_code_)];
        float b = light_[std::min<std::uint32_t>(in[2], max_code_)];
        if (hlg_) {
            const float y = std::clamp(kLumaR * r + kLumaG * g + kLumaB * b, 0.0f, 1.0f);
            const float gain = hlg_system_gain_[static_cast<std::size_t>(y * kGainSteps + 0.5f)];
            r *= gain;
            g *= gain;
            b *= gain;
        }
        if (convert_gamut_) {
            const float r2 = gamut_[0] * r + gamut_[1] * g + gamut_[2] * b;
            const float g2 = gamut_[3] * r + gamut_[4] * g + gamut_[5] * b;
            const float b2 = gamut_[6] * r + gamut_[7] * g + gamut_[8] * b;
            r = std::max(r2, 0.0f);
            g = std::max(g2, 0.0f);
            b = std::max(b2, 0.0f);
        }
        const float peak = std::max({r, g, b});
        if (peak > kToneKnee) {
            const float scale = tone_curve(peak) / peak;
            r *= scale;
            g *= scale;
            b *= scale;
        }
        auto encode = [&](float v) {
            return encoded_[static_cast<std::size_t>(std::clamp(v, 0.0f, 1.0f) * kEncodeSteps + 0.5f)];
        };
        out[0] = encode(r);
        out[1] = encode(g);
        out[2] = encode(b);
    }
}

}  // namespace norvelle::jpeg_extractor

#pragma once
// How the samples of a HEIF picture deeper than 8 bits become the 8-bit RGB
// of an ordinary JPEG, by the transfer characteristics and colour primaries
// its nclx colour information gives (H.273 code points).
//
// - PQ (16) and HLG (18) are light for an HDR display: the code values become
//   display light in cd/m² (HLG through its reference OOTF for a 1000 cd/m²
//   display), relative to the HDR reference white of 203 cd/m² (BT.2408);
//   BT.2020 and Display P3 primaries are converted to BT.709's. The picture's
//   brightest channel is tone mapped: identity up to kToneKnee, then a
//   rational shoulder that reaches 1 only at infinity, each pixel's three
//   channels scaled alike so hues stay. Then the sRGB curve.
// - Anything else is already display-referred for an SDR screen: the samples
//   are only scaled from their bit depth to 8 bits.
#include <array>
#include <cstdint>
#include <vector>

namespace norvelle::jpeg_extractor {

inline constexpr std::uint16_t kTransferPq = 16;
inline constexpr std::uint16_t kTransferHlg = 18;
inline constexpr std::uint16_t kPrimariesBt709 = 1;
inline constexpr std::uint16_t kPrimariesBt2020 = 9;
inline constexpr std::uint16_t kPrimariesDisplayP3 = 12;
// HDR reference white (BT.2408), the light an SDR screen shows as white.
inline constexpr float kReferenceWhite = 203.0f;
// Up to this share of SDR white the tone map leaves light as it is.
inline constexpr float kToneKnee = 0.8f;

// The tone curve on light relative to reference white: x below the knee,
// then k + (1 - k) t / (1 + t) with t = (x - k) / (1 - k), which joins it with
// the same slope and stays below 1.
float tone_curve(float x);

class SampleMap {
  public:
    // `bits`: the samples' bit depth (9 to 16); `transfer` and `primaries`
    // from the picture's nclx (2, unspecified, when it has none).
    SampleMap(int bits, std::uint16_t transfer, std::uint16_t primaries);

    bool is_hdr() const { return hdr_; }
    // One row of interleaved RGB samples (`width` pixels) into 8-bit RGB.
    void map_row(const std::uint16_t* in, std::uint32_t width, unsigned char* out) const;

  private:
    void map_hdr_row(const std::uint16_t* in, std::uint32_t width, unsigned char* out) const;

    std::uint32_t max_code_;
    bool hdr_;
    bool hlg_;
    bool convert_gamut_;
    std::array<float, 9> gamut_{};
    std::vector<float> light_;            // code value → linear light (HDR)
    std::vector<std::uint8_t> scaled_;    // code value → 8 bits (SDR)
    std::vector<std::uint8_t> encoded_;   // linear light 0..1 in kEncodeSteps steps → sRGB 8 bits
    std::vector<float> hlg_system_gain_;  // scene luminance 0..1 → Y^(gamma - 1)
};

}  // namespace norvelle::jpeg_extractor

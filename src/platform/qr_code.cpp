/*
 * Converts in both directions between text and QR symbols: qrcodegen builds the module grid, ZXing
 * searches a grey image. The two directions share no state, and each reports failure through an
 * empty result instead of a library error code.
 */
#include "platform/qr_code.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <qrcodegen.hpp>

namespace qr_code {

namespace {

// Numeric is tried before alphanumeric because digits pass both tests and pack tighter as numeric:
// "2024" becomes numeric, "HELLO 1" alphanumeric, "hello" bytes.
qrcodegen::QrSegment segment(std::string_view text) {
    std::string terminated(text);
    // The numeric and alphanumeric tests read a C string.
    bool no_zero = terminated.find('\0') == std::string::npos;
    // Without `no_zero`, "12" followed by a zero byte and "ab" would pass as numeric and lose its
    // tail.
    if (no_zero && qrcodegen::QrSegment::isNumeric(terminated.c_str()))
        return qrcodegen::QrSegment::makeNumeric(terminated.c_str());
    if (no_zero && qrcodegen::QrSegment::isAlphanumeric(terminated.c_str()))
        return qrcodegen::QrSegment::makeAlphanumeric(terminated.c_str());
    return qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

std::optional<Symbol> encode(std::string_view text) {
    try {
        auto code = qrcodegen::QrCode::encodeSegments({segment(text)}, qrcodegen::QrCode::Ecc::MEDIUM,
                                                      qrcodegen::QrCode::MIN_VERSION,
                                                      qrcodegen::QrCode::MAX_VERSION, -1, true);
        Symbol symbol{code.getSize(), {}};
        symbol.modules.reserve(static_cast<std::size_t>(symbol.size) * symbol.size);
        // Rows form the outer loop to match the index in Symbol::dark: at size 21, x=3, y=2 is
        // element 45.
        for (int y = 0; y < symbol.size; ++y)
            for (int x = 0; x < symbol.size; ++x) symbol.modules.push_back(code.getModule(x, y));
        return symbol;
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    }
}

std::vector<std::string> decode(const GreyImage& image) {
    // The view gets no buffer length, so a short span must be refused here; signs are tested
    // before the casts, which would turn negatives into huge sizes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        return {};
    ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    std::vector<std::string> texts;
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        // The bytes as they were encoded: a JSON payload is UTF-8 and must stay byte-exact.
        const auto& bytes = result.bytes();
        texts.emplace_back(bytes.begin(), bytes.end());
    }
    return texts;
}

}  // namespace qr_code

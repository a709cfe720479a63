// The QR bitmap byte for byte, our drawings read back by a QR reader, camera frames in every
// format turned grey, and the camera mode chosen.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "contacts/introduction_client.h"
#include "contacts/operator_introduction.h"
#include "platform/camera.h"
#include "support/fixtures.h"
#include "support/qr_frames.h"

namespace {

std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

const std::string introduction_text =
    R"({"introduction":{"schema":"ferrolin-introduction-v1","introduction_id":"intro-1","from_seat_id":)"
    R"("install-0123","purpose":"establish-contact","issued_at_unix":1700000000,"expires_at_unix":4102444800,)"
    R"("nonce":"n"},"olvane_issuer_id":"i","seat_entitlement_id":"e","signature_b64":"c2lnbmF0dXJl"})";

TEST(QrBitmap, HeaderAndRowsAreExact) {
    auto symbol = *qr_code::encode(introduction_text);
    auto image = operator_introduction::bitmap(symbol).value();
    // Four light modules surround the symbol on each side, hence the 8. The scale is a whole
    // number of pixels, so the picture may be smaller than 768: a symbol of 21 gives 29 modules,
    // scale 26 and side 754.
    const long modules = symbol.size + 8;
    const long scale = 768 / modules;
    const long side = modules * scale;
    // Bitmap rows are padded to a multiple of four bytes. With side 754 the pixels take 2262 bytes
    // and the row 2264.
    const long row = (3 * side + 3) / 4 * 4;
    ASSERT_EQ(image.size(), std::size_t(54 + row * side));
    EXPECT_EQ(image.substr(0, 2), "BM");
    EXPECT_EQ(u32(image, 2), image.size());
    EXPECT_EQ(u32(image, 6), 0u);
    EXPECT_EQ(u32(image, 10), 54u);
    EXPECT_EQ(u32(image, 14), 40u);
    EXPECT_EQ(u32(image, 18), std::uint32_t(side));
    EXPECT_EQ(u32(image, 22), std::uint32_t(side));
    // Two 16-bit fields are read as one number: one colour plane in the low half, 24 bits per
    // pixel in the high half.
    EXPECT_EQ(u32(image, 26), 1u | (24u << 16));
    EXPECT_EQ(u32(image, 30), 0u);
    EXPECT_EQ(u32(image, 34), std::uint32_t(row * side));
    EXPECT_EQ(u32(image, 38), 2835u);
    EXPECT_EQ(u32(image, 42), 2835u);
    EXPECT_EQ(u32(image, 46), 0u);
    EXPECT_EQ(u32(image, 50), 0u);
    // Bottom row first: the last row in the file is the top row of the picture, whose
    // quiet zone is light and whose finder pattern starts dark at module (0, 0).
    auto pixel = [&](long x, long y) {
        // Flips y, because rows are stored from the bottom up, and reads the first of the pixel's
        // three bytes.
        return static_cast<unsigned char>(image[54 + (side - 1 - y) * row + 3 * x]);
    };
    EXPECT_EQ(pixel(0, 0), 255);
    EXPECT_EQ(pixel(4 * scale, 4 * scale), 0);
    // One pixel further left is still quiet zone, which pins the edge of the first dark module
    // exactly.
    EXPECT_EQ(pixel(4 * scale - 1, 4 * scale), 255);
    // The bytes after the last pixel must be zero. When three times the side is already a multiple
    // of four, the inner loop has nothing to check.
    for (long y = 0; y < side; ++y)
        for (long x = side * 3; x < row; ++x) ASSERT_EQ(image[54 + y * row + x], '\0');
}

TEST(QrBitmap, RefusesSymbolsBeyondTheWindow) {
    // With the quiet zone 761 becomes 769 modules, and 768 / 769 is scale 0. At 760 the total is
    // exactly 768, so one pixel per module still fits.
    qr_code::Symbol too_big{761, std::vector<bool>(761 * 761)};
    EXPECT_EQ(operator_introduction::bitmap(too_big).error().text(), "NATIVE_QR_SCALE_INVALID");
    qr_code::Symbol largest{760, std::vector<bool>(760 * 760)};
    EXPECT_TRUE(operator_introduction::bitmap(largest));
    EXPECT_EQ(operator_introduction::bitmap_path("/x/Outbound/intro-1.json"),
              "/x/Outbound/intro-1.native-qr.bmp");
}

TEST(QrDrawings, OurBitmapAndSvgReadBackAsTheExactText) {
    auto symbol = *qr_code::encode(introduction_text);
    auto from_bitmap = qr_frames::grey_of_bitmap(operator_introduction::bitmap(symbol).value());
    // Comparing with a one-element list also requires that the reader finds a single code in the
    // picture.
    EXPECT_EQ(qr_code::decode(from_bitmap.view()), std::vector<std::string>{introduction_text});
    auto from_svg = qr_frames::grey_of_svg(introduction_client::svg(symbol), 6);
    EXPECT_EQ(qr_code::decode(from_svg.view()), std::vector<std::string>{introduction_text});
}

TEST(CameraFrames, EveryFormatTurnsGreyAndShowsTheCode) {
    auto picture = qr_frames::picture(introduction_text, 640, 480);
    for (auto format : {camera::Format::gray, camera::Format::rgb, camera::Format::bgr, camera::Format::yuyv,
                        camera::Format::nv12, camera::Format::mjpeg}) {
        auto frame = qr_frames::frame(picture, format);
        auto image = operator_introduction::grey(frame);
        ASSERT_TRUE(image) << int(format) << ": " << image.error().text();
        // Fatal on a mismatch, since the view built next claims 640 by 480 bytes.
        ASSERT_EQ(image->size(), 640u * 480u);
        EXPECT_EQ(qr_code::decode({640, 480, *image}), std::vector<std::string>{introduction_text})
            << int(format);
    }
}

TEST(CameraFrames, GreyIsTheRoundedDownMeanAndShortFramesAreRefused) {
    camera::Frame rgb{camera::Format::rgb, 2, 1, std::string("\x01\x02\x04\xff\xff\xfe", 6)};
    // (1 + 2 + 4) / 3 gives 2, and (255 + 255 + 254) / 3 gives 254 where rounding to nearest would
    // give 255.
    EXPECT_EQ(operator_introduction::grey(rgb).value(), (std::vector<std::uint8_t>{2, 254}));
    // Luma 235 with neutral chroma 128 is white in video range, so it has to be stretched to 255
    // rather than copied.
    camera::Frame yuyv_white{camera::Format::yuyv, 2, 1, std::string("\xeb\x80\xeb\x80", 4)};
    EXPECT_EQ(operator_introduction::grey(yuyv_white).value(), (std::vector<std::uint8_t>{255, 255}));
    for (auto format :
         {camera::Format::gray, camera::Format::rgb, camera::Format::yuyv, camera::Format::nv12}) {
        // Five bytes are too few for 4 by 4 pixels in these formats: gray needs 16, nv12 24, yuyv
        // 32 and rgb 48.
        camera::Frame short_frame{format, 4, 4, std::string(5, '\0')};
        EXPECT_EQ(operator_introduction::grey(short_frame).error().text(), "CAMERA_FRAME_TOO_SHORT")
            << int(format);
    }
    // Start and end markers of a JPEG with no picture between them. The frame's length cannot
    // reveal this, so the refusal has to come from decoding.
    camera::Frame no_image{camera::Format::mjpeg, 4, 4, std::string("\xff\xd8\xff\xd9", 4)};
    EXPECT_FALSE(operator_introduction::grey(no_image));
    camera::Frame garbage{camera::Format::mjpeg, 4, 4, "not a jpeg"};
    EXPECT_FALSE(operator_introduction::grey(garbage));
}

TEST(QrDisplay, SavesTheBitmapOnceAndReportsTheWindow) {
    fixtures::TempDir dir;
    const auto file = dir.path() / "intro-1.json";
    fixtures::write_file(file, introduction_text);
    std::ostringstream out;
    operator_introduction::Console console{out, nullptr};
    int side = 0;
    auto window = [&](const std::filesystem::path& bitmap, int shown_side,
                      const std::function<void()>& shown) {
        EXPECT_EQ(bitmap, dir.path() / "intro-1.native-qr.bmp");
        side = shown_side;
        // The OPEN and BROWSER_REQUIRED lines depend on this call, and CLOSED follows once the
        // window function returns.
        shown();
        return error::Status{};
    };
    ASSERT_TRUE(operator_introduction::display_qr_native(file, console, window));
    EXPECT_EQ(out.str(), "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n");
    auto symbol = *qr_code::encode(introduction_text);
    EXPECT_EQ(fixtures::read_file(dir.path() / "intro-1.native-qr.bmp"),
              operator_introduction::bitmap(symbol).value());
    // The window gets the bitmap's own side in pixels, so the modules need no rescaling.
    EXPECT_EQ(side, (symbol.size + 8) * (768 / (symbol.size + 8)));

    // A second showing of the same introduction finds its bitmap there.
    auto again = operator_introduction::display_qr_native(file, console, window);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), error::Kind::already_exists);

    // A window that cannot open leaves the bitmap and prints nothing of the window.
    fixtures::write_file(dir.path() / "intro-2.json", introduction_text);
    std::ostringstream failed_out;
    // Returns without calling the shown callback, which is why not even the OPEN line is printed.
    auto broken = [](const std::filesystem::path&, int, const std::function<void()>&) -> error::Status {
        return error::fail("DISPLAY_NOT_AVAILABLE");
    };
    EXPECT_FALSE(
        operator_introduction::display_qr_native(dir.path() / "intro-2.json", {failed_out, nullptr}, broken));
    EXPECT_EQ(failed_out.str(), "");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "intro-2.native-qr.bmp"));
}

TEST(ReceivedPayload, IsRefusedBeforeAnythingIsStoredWhenTooLargeOrNotJson) {
    fixtures::Profile profile;
    std::ostringstream out;
    int asked = 0;
    operator_introduction::Console console{out,
                                           [&](std::string_view, std::string_view) { return ++asked, 0; }};
    // Spaces alone are not JSON either, so this error text proves that the size is checked before
    // parsing.
    EXPECT_EQ(
        operator_introduction::receive_invitation_payload(std::string(65537, ' '), console).error().text(),
        "QR_PAYLOAD_TOO_LARGE");
    EXPECT_EQ(operator_introduction::receive_invitation_payload("{\"a\":", console).error().text(),
              "QR_PAYLOAD_NOT_JSON");
    EXPECT_FALSE(std::filesystem::exists(profile.local_app_data() / "Ferrolin" / "Introductions"));
    // Valid JSON that is no introduction is stored, then fails verification unasked.
    auto refused = operator_introduction::receive_invitation_payload("[1]", console);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::Kind::json);
    // The callback would have counted a question; verification has to fail before the user is
    // asked anything.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(out.str(), "");
}

TEST(CameraModes, TheHighestFrameRateWinsThenTheFormatOrder) {
    using camera::Format;
    // The 30 fps mode loses despite its larger picture. Two modes tie at 60, and gray wins
    // although bgr is offered earlier, so the order of the offer does not decide.
    const camera::Mode offered[] = {
        {Format::yuyv, 1280, 720, 10}, {Format::mjpeg, 1280, 720, 30}, {Format::bgr, 640, 480, 60},
        {Format::gray, 640, 480, 60},  {Format::nv12, 320, 240, 15},
    };
    auto best = camera::best_mode(offered);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->format, Format::gray);
    EXPECT_EQ(best->frames_per_second, 60);
    EXPECT_FALSE(camera::best_mode({}));
}

}  // namespace

// The RBA and UPP terminal resources: every form parses (libxml2) and has
// the elements the flows address, every picture decodes (libpng; BMP by its
// header) to its size, the videos are WebM, the parameter file is exact.
#include "devices/drivers/rba/res/qx_rba_res.h"

#include <libxml/parser.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the embedded terminal resources as raw bytes. R wraps each symbol and its length in a
// res. Forms go through text and ids to a list of element ids, which is searched for the wanted
// ones, while pictures go through png_size, which reports a size only after a full decode. Videos
// are recognised by their leading bytes, and the parameter file is compared whole. The res does
// not own its data: it points at the linked-in array.
struct res {
    const char          *name;
    const unsigned char *data;
    uint32_t             len;
};

// Needs a companion symbol with the suffix _len beside each array; the stringized name labels
// failures.
#define R(n) res{#n, n, n##_len}

// Copies by length, not up to a zero byte, so binary resources such as the videos come through
// whole.
std::string text(const res &r) { return std::string(reinterpret_cast<const char *>(r.data), r.len); }

// Collects the id attributes of the root's direct children only; an element nested deeper is not
// found. Input that does not parse gives one marker entry, so the wanted ids then all count as
// missing.
std::vector<std::string> ids(const std::string &form)
{
    std::vector<std::string> out;
    // NONET keeps the parser off the network; the other two options silence libxml2's own
    // messages, since the test reports the failure itself.
    xmlDocPtr                doc = xmlReadMemory(form.data(), static_cast<int>(form.size()), "form", nullptr,
                                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return {"<not well-formed>"};
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || std::strcmp(reinterpret_cast<const char *>(root->name), "Form") != 0)
        out.push_back("<no Form>");
    for (xmlNodePtr n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        // xmlGetProp returns an allocated copy, or null without the attribute; the copy has to be
        // released with xmlFree after it is stored.
        xmlChar *id = xmlGetProp(n, reinterpret_cast<const xmlChar *>("id"));
        if (id != nullptr)
            out.push_back(reinterpret_cast<const char *>(id));
        xmlFree(id);
    }
    xmlFreeDoc(doc);
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(RbaResources, FormsParseAndCarryTheirElements)
{
    struct row {
        res                      r;
        // A subset: further elements in the form do not fail the test.
        std::vector<std::string> want;
    } rows[] = {
        {R(rba_res_ipp320_qfcsel), {"PROMPT6", "btna", "btnb", "btnc", "btnd"}},
        {R(rba_res_isc480_qfcsel), {"PROMPT6", "btna", "btnb", "btnc", "btnd", "btne"}},
        {R(rba_res_ipp320_qfasel), {"PROMPTLINE0", "PROMPTLINE1", "btna", "btnb", "btnc", "btno"}},
        {R(rba_res_isc250_qfasel), {"PROMPTLINE1", "btna", "btnb", "btnc", "btno", "btnn"}},
        {R(rba_res_iuc285_qfccod), {"PROMPTLINE1"}},
        {R(rba_res_imp657_qfamtv), {"PROMPTLINE1", "btny", "btnn"}},
        {R(rba_res_icm122_qfad), {"imgad", "battery"}},
        {R(upp_res_s2000_qfcsel), {"PROMPTLINE1", "btna"}},
        {R(upp_res_lk2500_qfcsel), {"PROMPT15", "btna"}},
        {R(upp_res_l5000_qfapprdi), {"video"}},
        {R(upp_res_s8000_qfad), {"imgad"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.r.name);
        auto got = ids(text(r.r));
        for (const auto &w : r.want)
            EXPECT_TRUE(has(got, w)) << w;
    }
    // The approval forms play their own video.
    EXPECT_NE(text(R(upp_res_m5000_qfapprvi)).find("src=\"QFAPPRVI.WEBM\""), std::string::npos);
    // Plain text search, so the attribute must be spelled exactly like this, quotes included.
    EXPECT_NE(text(R(upp_res_m5000_qfapprvi)).find("volume=\"160\""), std::string::npos);
}

// Width and height of a PNG through libpng, or {0, 0}.
std::pair<unsigned, unsigned> png_size(const res &r)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&img, r.data, r.len) == 0)
        return {0, 0};
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer from the format: one byte a
    // pixel here, so 128x64 needs 8192 bytes.
    img.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
    // Reading the pixels catches damaged image data that the header read alone would pass. Stride
    // 0 means tightly packed rows.
    bool ok = png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) != 0;
    return ok ? std::pair<unsigned, unsigned>{img.width, img.height} : std::pair<unsigned, unsigned>{0, 0};
}

TEST(RbaResources, PicturesDecode)
{
    struct row {
        res      r;
        unsigned w, h;
    } rows[] = {
        {R(dev_res_terminal_logo_128x64_bw), 128, 64}, {R(dev_res_terminal_logo_320x240), 320, 240},
        {R(dev_res_terminal_logo_800x480), 800, 480},  {R(dev_res_terminal_logo_640x480), 640, 480},
        {R(dev_res_terminal_logo_480x320), 480, 320},  {R(dev_res_terminal_logo_320x480), 320, 480},
        {R(dev_res_terminal_logo_240x320), 240, 320},  {R(dev_res_terminal_logo_640x240), 640, 240},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.r.name);
        EXPECT_EQ(png_size(r.r), (std::pair<unsigned, unsigned>{r.w, r.h}));
    }
    // The BMP form of the small logo: header, 1 bit a pixel, rows padded to
    // 32 bits, the file as long as it says.
    res b = R(dev_res_terminal_logo_128x64_bw_bmp);
    // 62 is the 14-byte file header, the 40-byte info header and two 4-byte palette entries.
    // ASSERT stops the test before the fixed offsets below are read from a shorter array.
    ASSERT_GT(b.len, 62u);
    // BMP header fields are little-endian; assembling them from bytes works at unaligned offsets
    // and on a host of either byte order.
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(b.data[at] | b.data[at + 1] << 8 | b.data[at + 2] << 16 | b.data[at + 3] << 24);
    };
    EXPECT_EQ(b.data[0], 'B');
    EXPECT_EQ(b.data[1], 'M');
    EXPECT_EQ(le32(2), b.len);
    EXPECT_EQ(le32(18), 128u);
    EXPECT_EQ(le32(22), 64u);
    EXPECT_EQ(b.data[28], 1);
    // The field at 10 is where the pixels start. 128 pixels at 1 bit are 16 bytes, already a
    // multiple of 4, so 64 rows take 1024 bytes.
    EXPECT_EQ(b.len - le32(10), 16u * 64u);
}

TEST(RbaResources, VideosAndParameters)
{
    for (const res &r : {R(dev_res_mc_approval_480x320), R(dev_res_visa_approval_480x320),
                         R(dev_res_disc_approval_480x320), R(dev_res_mc_approval_320x240),
                         R(dev_res_visa_approval_320x240), R(dev_res_disc_approval_320x240)}) {
        SCOPED_TRACE(r.name);
        ASSERT_GT(r.len, 40u);
        // The EBML signature that opens each WebM file; the document type "webm" follows within
        // the header.
        EXPECT_EQ(text(r).substr(0, 4), "\x1a\x45\xdf\xa3");
        EXPECT_NE(text(r).substr(0, 40).find("webm"), std::string::npos);
    }
    EXPECT_EQ(text(R(rba_res_hwcnf)),
              "BLUETOOTH_WAKE_UP_MODE=1\nBLUETOOTH_WAKE_UP_GENERIC=1\nBLUETOOTH_WAKE_UP_APPLE_SPP=1\n"
              "BLUETOOTH_WAKE_UP_APPLE_IAP_BT=1\nBLUETOOTH_WAKE_UP_BASE=1\nBLUETOOTH_WAKE_UP_OPENBT=1\n"
              "BLUETOOTH_SET_SEC_MODE=3\nECO_MODE_SET=600\nSTANDBY_DELAY=11\n");
}

} // namespace

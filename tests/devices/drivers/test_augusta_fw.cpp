// Augusta firmware update against the simulated reader: the file check, the
// restart into the bootloader and back, the bootloader status, the blocks
// byte for byte, and the ways an update ends.
#include "support_augusta_lane.hpp"

namespace {

using auglane::lane;
using auglane::val;
using sim::nga::tohex;

// A firmware file of len bytes: header with the load address, header block
// 1 with the version and device name, header block 2, data, footer.
std::string fw_file(size_t len, const std::string &name = "Augusta", uint32_t address = 0x00012000,
                    const std::string &version = "Version 1.01.091")
{
    // Layout by offset: 64 bytes of file header, header block 1 at 64, header block 2 at 320, data
    // from 576, and the last 256 bytes as footer. The fixed parts take 832 bytes, so a length of
    // 1856 leaves 1024 bytes of data. Each fill below is bounded by len, which lets a test ask for
    // a file cut short.
    std::string f(len, '\0');
    for (size_t i = 0; i < 64 && i < len; i++)
        f[i] = static_cast<char>(0x10 + i);
    // The address is stored high byte first, so 0x00012000 becomes 00 01 20 00 at offsets 18 to
    // 21, over the filler written above.
    if (len >= 64) {
        f[18] = static_cast<char>(address >> 24);
        f[19] = static_cast<char>(address >> 16);
        f[20] = static_cast<char>(address >> 8);
        f[21] = static_cast<char>(address);
    }
    // Two fields, each a tag byte, a one-byte length and the text: tag 1 carries the version, tag
    // 2 the device name. The single length byte limits either text to 255 characters.
    std::string h1 = "\x01" + std::string(1, static_cast<char>(version.size())) + version + "\x02" +
                     std::string(1, static_cast<char>(name.size())) + name;
    for (size_t i = 0; i < h1.size() && 64 + i < len; i++)
        f[64 + i] = h1[i];
    for (size_t i = 320; i < 576 && i < len; i++)
        f[i] = '\x22';
    // Stops 256 bytes before the end, where the footer begins; at 832 bytes or less nothing is
    // written here.
    for (size_t i = 576; i + 256 < len; i++)
        f[i] = static_cast<char>(i * 7);
    // The len > 832 test keeps the footer from overwriting header block 2 in files too short to
    // hold data.
    for (size_t i = len >= 256 ? len - 256 : 0; i < len && len > 832; i++)
        f[i] = '\xEE';
    return f;
}

stub::answer upload(lane &l, const std::string &file, uint64_t step = 1000)
{
    return l.run(
        [&](QX_dev_done_cb cb, void *t) {
            return QX_dev_upload_file_data(l.dev, reinterpret_cast<const unsigned char *>(file.data()), file.size(),
                                           "augusta.fw", cb, t);
        },
        step);
}

TEST(AugustaFw, FileChecksBeforeAnythingIsSent)
{
    struct row {
        const char *what;
        std::string file;
        const char *error;
    };
    std::string no_version = fw_file(1856);
    // Overwrites the tag of the first field, so the version is no longer found where header block
    // 1 starts.
    no_version[64]         = '\x05';
    // Here the field itself is well formed and only its text lacks the expected form, which gives
    // a different error from the missing field.
    std::string bad_version = fw_file(1856, "Augusta", 0x12000, "Vers 1");
    // 1855 bytes leave 1023 bytes of data, one short of a 1024-byte block; 832 bytes leave none at
    // all.
    for (const row &r : std::vector<row>{
             {"1855 bytes", fw_file(1855), "invalid firmware file, file is truncated or wrong format"},
             {"832 bytes", fw_file(832), "invalid firmware file, file is truncated or wrong format"},
             {"no version field", no_version, "invalid firmware file, wrong format for firmware version field"},
             {"version text", bad_version, "invalid firmware file, couldn't read firmware version"},
             {"MiniSmart II", fw_file(1856, "MiniSmart II"),
              "invalid firmware file, device name was 'MiniSmart II', expected 'Augusta'"}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // Opening the reader already sent requests, so the count is taken after it; an equal count
        // after the upload shows that the refused file caused no traffic.
        size_t n = l.reader->requests_hex().size();
        auto   a = upload(l, r.file);
        EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(l.reader->requests_hex().size(), n);
        EXPECT_EQ(l.location(), "");
    }
    char *version = nullptr;
    char  err[256];
    // A name of AugustaS is accepted too, although the error text above names only Augusta.
    std::string s = fw_file(1856, "AugustaS");
    EXPECT_TRUE(QX_augusta_fw_check_file(reinterpret_cast<const unsigned char *>(s.data()), s.size(), &version, err,
                                         sizeof(err)));
    EXPECT_STREQ(version, "Version 1.01.091");
    // The version string handed back belongs to the caller.
    M_free(version);
}

TEST(AugustaFw, UpdateSendsFourBlocksAndReaderComesBack)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    std::string f = fw_file(1856);
    // Requests up to here come from the open; those from index n on belong to the update.
    size_t      n = l.reader->requests_hex().size();
    auto        a = upload(l, f);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = l.requests_from(n);
    ASSERT_GE(reqs.size(), 6u);
    EXPECT_EQ(reqs[0], "78467A495246570000000000000000");
    EXPECT_EQ(reqs[1], "784601");
    auto blocks = l.reader->blocks_hex();
    ASSERT_EQ(blocks.size(), 4u);
    // Each block is 0x42, a four-byte little-endian number and the payload. The header blocks
    // carry 0 and 1 there, data blocks their load address, and the footer FFFFFFFF. Payloads start
    // at file offset 64, so the 64-byte file header is not sent.
    EXPECT_EQ(blocks[0], "4200000000" + tohex(f.substr(64, 256)));
    EXPECT_EQ(blocks[1], "4201000000" + tohex(f.substr(320, 256)));
    EXPECT_EQ(blocks[2], "4200200100" + tohex(f.substr(576, 1024))); // 0x00012000, little-endian
    EXPECT_EQ(blocks[3], "42FFFFFFFF" + tohex(f.substr(1600, 256)));
    // Back with the new firmware: identified again under the old location.
    EXPECT_EQ(l.info("device_fwver"), "1.01.091");
    EXPECT_EQ(l.location(), "");
    EXPECT_FALSE(l.reader->in_bootloader());
    EXPECT_NE(l.log().find("Loading Augusta firmware: Version 1.01.091"), std::string::npos);
    EXPECT_NE(l.log().find("Loading with Augusta bootloader version 1.00.07"), std::string::npos);
}

TEST(AugustaFw, DataBlocksAtTheirAddresses)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // 2880 - 832 = 2048 bytes of data, so two data blocks and five blocks in all.
    std::string f = fw_file(2880, "Augusta", 0x0A0B0C00);
    ASSERT_EQ(upload(l, f).result, QX_RESULT_SUCCESS);
    auto blocks = l.reader->blocks_hex();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].substr(0, 10), "42000C0B0A");
    // The second address is 0x0A0B0C00 + 0x400 = 0x0A0B1000; this start address makes the addition
    // carry into the next digit.
    EXPECT_EQ(blocks[3].substr(0, 10), "4200100B0A");
    // Ten hex digits cover the 0x42 and the address; the payload follows, from file offset 576 +
    // 1024 = 1600.
    EXPECT_EQ(blocks[3].substr(10), tohex(f.substr(1600, 1024)));
}

TEST(AugustaFw, BootloaderStatusAndBlockFailures)
{
    struct row {
        const char *what;
        size_t      status_len;
        uint16_t    block;
        // Zero means the footer is accepted.
        uint16_t    footer_nak;
        QX_result_t result;
        const char *error;
        // Distinct blocks expected before the failure, without resends. A refused footer is sent
        // three more times, so 4 here means 7 blocks recorded.
        size_t      blocks;
    };
    // 1536 is refused as a size in itself, whereas 2048 passes that check and fails only against
    // the amount of data in the file.
    for (const row &r : std::vector<row>{
             {"27-byte status", 27, 1024, 0, QX_RESULT_DEVICE_ERROR,
              "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed).", 0},
             {"block size 1536", 28, 1536, 0, QX_RESULT_DEVICE_ERROR, "Invalid block size in bootloader status response",
              0},
             // 1024 bytes of data do not make whole 2048-byte blocks: nothing is
             // read past the file, the update ends before the first block.
             {"block size 2048", 28, 2048, 0, QX_RESULT_DEVICE_ERROR,
              "firmware data (1024 bytes) is not a whole number of 2048-byte bootloader blocks", 0},
             {"footer NAK 5036", 28, 1024, 0x5036, QX_RESULT_GENERICFAIL,
              "receive send block ack failed: [Bootloader] Firmware checksum mismatch", 4},
             {"footer NAK 5038", 28, 1024, 0x5038, QX_RESULT_GENERICFAIL,
              "receive send block ack failed: [Bootloader] Encryption mode error (no firmware key loaded, only "
              "plaintext upgrades allowed)",
              4}}) {
        SCOPED_TRACE(r.what);
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The simulated reader must be set up before the upload starts, since the status is read
        // during it.
        l.reader->set_status_len(r.status_len);
        l.reader->set_block_size(r.block);
        l.reader->set_footer_nak(r.footer_nak);
        auto a = upload(l, fw_file(1856));
        EXPECT_NE(a.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        // Searched for as a part of the error, so text around it does not matter.
        EXPECT_NE(val(a, "error").find(r.error), std::string::npos) << val(a, "error");
        // A footer refused is resent (the reader answers the same) before
        // the update fails.
        EXPECT_EQ(l.reader->blocks_hex().size(), r.footer_nak != 0 ? r.blocks + 3 : r.blocks);
        EXPECT_EQ(l.location(), "");
    }
}

} // namespace

// HID and classic Bluetooth fronts: enumeration filters, creation answers on
// a platform without back ends, and report-descriptor parsing.
#include <gtest/gtest.h>

#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_bluetooth.h>
#include <quarnix/io/m_io_hid.h>

#include <vector>

// Feeds one made-up device at a time into an enumeration together with a set of filters and checks
// whether it was kept, which needs neither hardware nor a platform back end.
TEST(Hid, EnumerationFilters)
{
    const uint16_t pids[] = {0x1234, 0x5678};
    // The fields from path to serial describe the device, the want_ fields are the filter, and
    // added tells whether the device should be listed.
    struct tc {
        const char     *name;
        const char     *path;
        uint16_t        vid;
        uint16_t        pid;
        const char     *serial;
        uint16_t        want_vid;
        const uint16_t *want_pids;
        size_t          want_npids;
        const char     *want_serial;
        bool            added;
    };
    // As a filter, vendor 0, a product count of 0 and a null serial each match anything; for
    // products the count decides, even when the pointer is set. A device with an empty path or
    // vendor id 0 is dropped although no filter is set.
    const tc cases[] = {
        {"no filters", "/dev/hidraw0", 0x0ACD, 0x9999, "S1", 0, nullptr, 0, nullptr, true},
        {"empty path", "", 0x0ACD, 0x1234, "S1", 0, nullptr, 0, nullptr, false},
        {"vendor 0", "/p", 0, 0x1234, "S1", 0, nullptr, 0, nullptr, false},
        {"other vendor", "/p", 0x0ACD, 0x1234, "S1", 0x0B00, nullptr, 0, nullptr, false},
        {"product in list", "/p", 0x0ACD, 0x5678, "S1", 0x0ACD, pids, 2, nullptr, true},
        {"product not in list", "/p", 0x0ACD, 0x9999, "S1", 0x0ACD, pids, 2, nullptr, false},
        {"empty list means any", "/p", 0x0ACD, 0x9999, "S1", 0, pids, 0, nullptr, true},
        {"serial ignoring case", "/p", 0x0ACD, 0x1234, "abC1", 0, nullptr, 0, "ABc1", true},
        {"serial differs", "/p", 0x0ACD, 0x1234, "abc1", 0, nullptr, 0, "abc2", false},
        {"NULL serial counts as empty", "/p", 0x0ACD, 0x1234, nullptr, 0, nullptr, 0, "", true},
    };
    for (const auto &c : cases) {
        M_io_hid_enum_t *e = M_io_hid_enum_init();
        M_io_hid_enum_add(e, c.path, "Maker", "Pad", c.serial, c.vid, c.pid, c.want_vid, c.want_pids, c.want_npids,
                          c.want_serial);
        EXPECT_EQ(M_io_hid_enum_count(e), c.added ? 1u : 0u) << c.name;
        if (c.added) {
            EXPECT_STREQ(M_io_hid_enum_path(e, 0), c.path);
            EXPECT_STREQ(M_io_hid_enum_manufacturer(e, 0), "Maker");
            EXPECT_STREQ(M_io_hid_enum_product(e, 0), "Pad");
            EXPECT_EQ(M_io_hid_enum_vendorid(e, 0), c.vid);
            EXPECT_EQ(M_io_hid_enum_productid(e, 0), c.pid);
        }
        // At most one device was added, so index 1 is past the end in every row: strings come back
        // as null and ids as 0.
        EXPECT_EQ(M_io_hid_enum_path(e, 1), nullptr);
        EXPECT_EQ(M_io_hid_enum_vendorid(e, 1), 0);
        M_io_hid_enum_destroy(e);
    }
    EXPECT_EQ(M_io_hid_enum_count(nullptr), 0u);
    M_io_hid_enum_destroy(nullptr);
}

TEST(Hid, CreationWithoutBackEnd)
{
    // Stays null through all the failing calls below, which is checked after the last of them.
    M_io_t  *io  = nullptr;
    uint16_t pid = 0x1234;
    EXPECT_EQ(M_io_hid_create_one(nullptr, 0x0ACD, &pid, 1, nullptr), M_IO_ERROR_INVALID);
    // Vendor id 0 is an error when creating, although it means any vendor when enumerating. With
    // valid arguments the answer is NOTFOUND, and product id 0 in the call after that is not an
    // argument error.
    EXPECT_EQ(M_io_hid_create_one(&io, 0, &pid, 1, nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_hid_create_one(&io, 0x0ACD, &pid, 1, "S"), M_IO_ERROR_NOTFOUND);
    EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0, nullptr), M_IO_ERROR_NOTFOUND);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(M_io_hid_enum(0, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(M_io_hid_get_top_hid_layer(nullptr), nullptr);
    // Preset to 9 so that the zeros must have been written by the call.
    size_t in = 9, out = 9;
    M_io_hid_get_max_report_sizes(nullptr, &in, &out);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
}

TEST(Hid, ReportDescriptors)
{
    using bytes = std::vector<unsigned char>;
    // max_in and max_out are the largest input and output report in bytes, without the report id
    // byte. parsed is false when an item runs past the end of the descriptor.
    struct tc {
        const char *name;
        bytes       desc;
        bool        uses_ids;
        bool        parsed;
        size_t      max_in;
        size_t      max_out;
    };
    // A report's size is item size in bits times count, rounded up to bytes: 8 * 64 bits give 64
    // bytes, 1 * 3 bits give 1. In the second row size 8 and count 4 come before any id and act as
    // defaults; id 1 raises the count to 16 for its input, and id 2 falls back to 4 for its
    // output. The two-byte count 00 02 is 0x0200, or 512. In the last row 65536 * 65536 is 2^32,
    // which would be 0 in 32 bits; the result is capped at 65536 bytes.
    const tc cases[] = {
        {"one input 8 x 64", {0x75, 0x08, 0x95, 0x40, 0x81, 0x02}, false, true, 64, 0},
        {"input and output, report id resets to defaults",
         {0x75, 0x08, 0x95, 0x04, 0x85, 0x01, 0x95, 0x10, 0x81, 0x02, 0x85, 0x02, 0x91, 0x02},
         true, true, 16, 4},
        {"bits round up", {0x75, 0x01, 0x95, 0x03, 0x81, 0x02}, false, true, 1, 0},
        {"two-byte count, little-endian", {0x75, 0x08, 0x96, 0x00, 0x02, 0x91, 0x02}, false, true, 0, 512},
        {"last item overruns keeps maxima so far", {0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x96, 0x01}, false, false, 2,
         0},
        {"long item skipped", {0xFE, 0x02, 0x00, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, false, true, 1, 0},
        {"long item cut", {0xFE, 0x05, 0x00, 0xAA}, false, false, 0, 0},
        {"lone long prefix", {0xFE}, false, false, 0, 0},
        /* 32-bit size times 32-bit count: computed in 64 bits and capped. */
        {"huge size and count", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}, false, true,
         65536, 0},
        {"product that wraps 32 bits", {0x77, 0x00, 0x00, 0x01, 0x00, 0x97, 0x00, 0x00, 0x01, 0x00, 0x91, 0x02}, false,
         true, 0, 65536},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hid_uses_report_descriptors(c.desc.data(), c.desc.size()), c.uses_ids) << c.name;
        // Preset to 99, so the zeros expected from rows that fail to parse must come from the call
        // itself.
        size_t in = 99, out = 99;
        EXPECT_EQ(hid_get_max_report_sizes(c.desc.data(), c.desc.size(), &in, &out), c.parsed) << c.name;
        EXPECT_EQ(in, c.max_in) << c.name;
        EXPECT_EQ(out, c.max_out) << c.name;
    }
    size_t in = 0;
    // Both output pointers are required: a valid descriptor still fails when one is null. A null
    // descriptor is refused too, even with a length that is not 0.
    EXPECT_FALSE(hid_get_max_report_sizes(cases[0].desc.data(), cases[0].desc.size(), &in, nullptr));
    EXPECT_FALSE(hid_uses_report_descriptors(nullptr, 4));
}

TEST(Bluetooth, EnumerationAndCreation)
{
    M_io_bluetooth_enum_t *e = M_io_bluetooth_enum_init();
    // Of the five devices, the second lacks a name, the third an address and the fourth a service
    // uuid, and those three are dropped. An empty service name or a device that is not connected
    // is kept, so the first and last end up at index 0 and 1.
    M_io_bluetooth_enum_add(e, "Pad", "00:11:22:33:44:55", "", "00001101-0000-1000-8000-00805F9B34FB", true);
    M_io_bluetooth_enum_add(e, "", "00:11:22:33:44:55", "SPP", "uuid", true);
    M_io_bluetooth_enum_add(e, "Pad", "", "SPP", "uuid", true);
    M_io_bluetooth_enum_add(e, "Pad", "mac", "SPP", "", true);
    M_io_bluetooth_enum_add(e, "Printer", "66:77:88:99:AA:BB", "SPP", "uuid2", false);
    ASSERT_EQ(M_io_bluetooth_enum_count(e), 2u);
    EXPECT_STREQ(M_io_bluetooth_enum_service_name(e, 0), "");
    EXPECT_TRUE(M_io_bluetooth_enum_connected(e, 0));
    EXPECT_STREQ(M_io_bluetooth_enum_mac(e, 1), "66:77:88:99:AA:BB");
    EXPECT_STREQ(M_io_bluetooth_enum_service_uuid(e, 1), "uuid2");
    EXPECT_STREQ(M_io_bluetooth_enum_name(e, 1), "Printer");
    EXPECT_FALSE(M_io_bluetooth_enum_connected(e, 1));
    // Index 2 is past the end, where the getters answer false and null.
    EXPECT_FALSE(M_io_bluetooth_enum_connected(e, 2));
    EXPECT_EQ(M_io_bluetooth_enum_name(e, 2), nullptr);
    M_io_bluetooth_enum_destroy(e);
    EXPECT_EQ(M_io_bluetooth_enum(), nullptr);

    M_io_t *io = nullptr;
    EXPECT_EQ(M_io_bluetooth_create(nullptr, "00:11:22:33:44:55", nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_bluetooth_create(&io, "", nullptr), M_IO_ERROR_INVALID);
    // Arguments are checked first, so only a call with a usable address reaches the NOTIMPL
    // answer. The service uuid may be null.
    EXPECT_EQ(M_io_bluetooth_create(&io, "00:11:22:33:44:55", nullptr), M_IO_ERROR_NOTIMPL);
    EXPECT_EQ(io, nullptr);
}

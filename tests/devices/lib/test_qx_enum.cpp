// Device enumeration over the type registry, the simulated accessory
// manager and this platform's empty HID and Bluetooth enumerations.
#include "devices/lib/support_life.hpp"
#include "sim/accessory_sim.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the device lists one kind at a time: registered types, Bluetooth LE services,
// accessories, and the HID and Bluetooth lists that stay empty here. Each test registers the
// device families first; the lists are then created, read by index and destroyed. Getters asked
// past the end or on a null list must answer with a default such as 0, Unknown or a null pointer.
TEST(QxEnum, DeviceTypes)
{
    life::register_types();
    QX_enumerate_types_t *l = QX_enumerate_types_create(false);
    std::vector<int>      got;
    for (size_t i = 0; i < QX_enumerate_types_len(l); i++)
        got.push_back(QX_enumerate_types_type(l, i));
    // The order is not numeric: type 3 sits at index 5, and 7 and 8 close the list, so an index
    // says nothing about the type.
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8}));
    EXPECT_EQ(QX_enumerate_types_type(l, 5), 3);
    EXPECT_STREQ(QX_enumerate_types_model(l, 1), "UPP");
    EXPECT_STREQ(QX_enumerate_types_manuf(l, 1), "Ingenico");
    EXPECT_EQ(QX_enumerate_types_conns(l, 1), 0x1E6u);
    EXPECT_STREQ(QX_enumerate_types_model(l, 2), "Unknown"); // type 4: no family registered
    EXPECT_EQ(QX_enumerate_types_conns(l, 2), 0u);
    EXPECT_STREQ(QX_enumerate_types_model(l, 13), "Unknown"); // past the end
    EXPECT_EQ(QX_enumerate_types_type(l, 13), 0);
    QX_enumerate_types_destroy(l);
    // With true the list grows from 13 to 15 entries, with 14 and 15 at the end.
    l = QX_enumerate_types_create(true);
    ASSERT_EQ(QX_enumerate_types_len(l), 15u);
    EXPECT_EQ(QX_enumerate_types_type(l, 13), 14);
    EXPECT_EQ(QX_enumerate_types_type(l, 14), 15);
    QX_enumerate_types_destroy(l);
    EXPECT_EQ(QX_enumerate_types_len(nullptr), 0u);
    EXPECT_STREQ(QX_enumerate_types_model(nullptr, 0), "Unknown");
}

TEST(QxEnum, BleMatchingOrder)
{
    life::register_types();
    struct row {
        std::vector<const char *> uuids;
        int                       type;
    } rows[] = {
        {{"1820", "FEE7"}, 8},        // the earlier UUID decides
        {{"fee7", "1820"}, 13},
        {{"FFA0"}, 6},
        {{"0002"}, 7},                // any UUID of the family's list
        {{"180A", "0783b03e-8535-b5a0-7140-a304d2495cb7"}, 8},
        {{"180A"}, 0},
        {{}, 0},
    };
    for (const auto &r : rows) {
        // The list must keep the order of insertion: sorted, the first two rows would look alike
        // and give the same type.
        M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
        for (const char *u : r.uuids)
            M_list_str_insert(l, u);
        // 0 means no family matched. 180A belongs to none and is passed over, so the UUID after it
        // still gives 8.
        EXPECT_EQ(zorvane::qx::ble_type_of(l), r.type);
        M_list_str_destroy(l);
    }
    QX_enumerate_blesrv_t *s = QX_enumerate_blesrv_create();
    ASSERT_EQ(QX_enumerate_blesrv_len(s), 4u);
    std::vector<std::string> got;
    for (size_t i = 0; i < 4; i++)
        got.push_back(std::to_string(QX_enumerate_blesrv_type(s, i)) + " " + QX_enumerate_blesrv_name(s, i) + " " +
                      QX_enumerate_blesrv_service_uuid(s, i));
    // Type 7 shows 0001 only, although 0002 also matches it above: an entry names one service per
    // family.
    EXPECT_EQ(got, (std::vector<std::string>{"6 BBPos FFA0", "7 EPE 0001", "8 NEO 1820", "13 Inateck FEE7"}));
    EXPECT_EQ(QX_enumerate_blesrv_name(s, 4), nullptr);
    QX_enumerate_blesrv_destroy(s);
}

TEST(QxEnum, AccessoriesListedOncePerDriver)
{
    life::register_types();
    // The list call below takes no manager, so the simulated one has to exist before it runs.
    sim::accessory_manager mgr({
        {"iCMP", "SN1", "Ingenico", "iCMP", "1.0", "2.0", {"com.ingenico.easypayemv.spm-transaction"}},
        {"Other", "SN2", "Acme", "X", "1", "1", {"com.acme.protocol"}},
    });
    QX_enumerate_mfi_t      *l = QX_enumerate_mfi_create();
    ASSERT_EQ(QX_enumerate_mfi_len(l), 2u);
    for (size_t i = 0; i < 2; i++) {
        // Types 1 and 2 both claim the iCMP protocol, so one accessory gives two entries that
        // differ in type only; no driver claims the Acme protocol, and SN2 is left out.
        EXPECT_EQ(QX_enumerate_mfi_type(l, i), static_cast<int>(i + 1));
        EXPECT_STREQ(QX_enumerate_mfi_name(l, i), "iCMP");
        EXPECT_STREQ(QX_enumerate_mfi_serialnum(l, i), "SN1");
        EXPECT_STREQ(QX_enumerate_mfi_protocol(l, i), "com.ingenico.easypayemv.spm-transaction");
        EXPECT_STREQ(QX_enumerate_mfi_manufacturer(l, i), "Ingenico");
        EXPECT_STREQ(QX_enumerate_mfi_model_number(l, i), "iCMP");
        EXPECT_STREQ(QX_enumerate_mfi_firmware_revision(l, i), "1.0");
        EXPECT_STREQ(QX_enumerate_mfi_hardware_revision(l, i), "2.0");
    }
    EXPECT_EQ(QX_enumerate_mfi_name(l, 2), nullptr);
    QX_enumerate_mfi_destroy(l);
}

TEST(QxEnum, EmptyTransportsOnThisPlatform)
{
    life::register_types();
    // There is no list object at all here, so the getters must take a null pointer as an empty
    // list.
    EXPECT_EQ(QX_enumerate_hid_create(), nullptr);
    EXPECT_EQ(QX_enumerate_hid_len(nullptr), 0u);
    EXPECT_EQ(QX_enumerate_hid_path(nullptr, 0), nullptr);
    EXPECT_STREQ(QX_enumerate_hid_model(nullptr, 0), "Unknown");
    QX_enumerate_bluetooth_t *bt = QX_enumerate_bluetooth_create();
    EXPECT_EQ(QX_enumerate_bluetooth_len(bt), 0u);
    QX_enumerate_bluetooth_destroy(bt);
}

} // namespace

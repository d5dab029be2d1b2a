// RBA and UPP driver table: creation settings, type descriptors, the checks
// and stored arguments of the entry points, parameter-store clearing, the
// info and "loa" slots and the E2E package. Slots are called on the loop
// thread on handles made by QX_create (not opened).
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"

#include <zorvane/devices.h>

#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks the RBA and UPP driver tables by calling their function slots directly on devices that
// are created but not opened. A handle registers both drivers, makes one device and tears it down
// again; slot calls that change state run inside stub::on_loop, which blocks until its lambda has
// finished, so locals can be captured by reference. The tests read results back from the return
// code, from driver_store under the QX_RBA_PARAM_ keys, and from the device's result and
// result_dict. A slot can install a state machine in dev->sm, and whatever machine is left at the
// end is destroyed by the handle.
struct handle {
    QX_dev_t *dev = nullptr;
    explicit handle(bool upp)
    {
        stub::loop();
        QX_dev_rba_register();
        QX_dev_upp_register();
        // Type 1 selects RBA and type 2 UPP, the same numbers that QX_dev_type_desc and
        // QX_supported_conns take further down. Both drivers are registered before this call so
        // that either number can be resolved.
        dev = QX_create(QX_CONN_IP, upp ? 2 : 1, "127.0.0.1:9", nullptr, 0);
    }
    ~handle()
    {
        // The machine is destroyed on the loop thread, where the slots created it, and the pointer
        // is cleared so that QX_destroy finds no stale machine. Keep this ahead of QX_destroy,
        // because dev must not be touched afterwards.
        stub::on_loop([&] {
            M_state_machine_destroy(dev->sm);
            dev->sm = nullptr;
        });
        QX_destroy(dev, nullptr, nullptr);
        // An empty lambda gives the loop one more turn. on_loop returns only once it has run, so
        // work queued ahead of it on the loop is done before the next test begins.
        stub::on_loop([] {});
    }
    // Copying would give one device two owners, and the second destructor would destroy it again.
    handle(const handle &)            = delete;
    handle &operator=(const handle &) = delete;
    QX_dev_rba_t *priv() { return static_cast<QX_dev_rba_t *>(dev->driver_data); }
};

// Looks at the type of the entry and not at its value, so a stored 0 or false still counts as
// present. Use this where absence matters, because u and b below cannot tell the two apart.
bool has(QX_dev_t *d, uint64_t key) { return M_hash_multi_u64_type(d->driver_store, key) != M_HASH_MULTI_TYPE_UNKNOWN; }
// The result of the lookup is ignored and v starts at 0, so a key that is absent, or that cannot
// be read as a number, comes back as 0.
uint64_t u(QX_dev_t *d, uint64_t key)
{
    uint64_t v = 0;
    M_hash_multi_u64_get_uint(d->driver_store, key, &v);
    return v;
}
// Works like u: a missing key reads as false. An EXPECT_FALSE on it therefore passes both for a
// stored false and for no entry.
bool b(QX_dev_t *d, uint64_t key)
{
    bool v = false;
    M_hash_multi_u64_get_bool(d->driver_store, key, &v);
    return v;
}

TEST(RbaDriver, CreationAndTypeDescriptors)
{
    // Both drivers go through one body and the upp flag picks the expected value, so a line
    // without a conditional states something the two have in common.
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        handle h(upp);
        // ASSERT and not EXPECT, because the lines below dereference the pointer; the same goes
        // for the descriptor.
        ASSERT_NE(h.dev, nullptr);
        const QX_dev_type_desc_t *d = QX_dev_type_desc(upp ? 2 : 1);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->model(), upp ? "Ingenico Lane/Move/Link (UPP)" : "Ingenico iSC/iPP/iUN/iSMP (RBA)");
        EXPECT_STREQ(d->manuf(), "Ingenico");
        EXPECT_EQ(QX_supported_conns(upp ? 2 : 1), upp ? 486u : 359u);
        EXPECT_EQ(d->generic_capabilities(), upp ? 0x1fffff7u : 0x1ffffe7u);
        EXPECT_EQ(d->messaging_type(), 3);
        EXPECT_STREQ(d->bluetooth_uuids()[0], "00001101-0000-1000-8000-00805F9B34FB");
        // The UUID list ends with a null pointer, which callers rely on to stop.
        EXPECT_EQ(d->bluetooth_uuids()[1], nullptr);
        EXPECT_STREQ(d->mfi_protocols()[0], "com.ingenico.easypayemv.spm-transaction");
        // UPP leaves the hid_ids function itself null, so code that walks the descriptors must
        // test the pointer before calling it.
        if (upp) {
            EXPECT_EQ(d->hid_ids, nullptr);
        } else {
            const QX_hid_ids *ids = d->hid_ids();
            EXPECT_EQ(ids[0].vendor_id, 0x0B00);
            // Five product ids make index 4 the last valid one, so the count has to hold before
            // that element is read.
            ASSERT_EQ(ids[0].num_product_ids, 5u);
            EXPECT_EQ(ids[0].product_ids[4], 0x0076);
            // A vendor id of 0 closes the array, which carries no count of its own.
            EXPECT_EQ(ids[1].vendor_id, 0);
        }
        EXPECT_EQ(h.dev->reboot_info.retry_delay_ms, 1000);
        // With a delay of 1000 ms between attempts, 600 attempts spend about 600 s in waiting for
        // UPP and 210 attempts about 210 s for RBA.
        EXPECT_EQ(h.dev->reboot_info.max_attempts, upp ? 600 : 210);
        EXPECT_EQ(h.dev->reboot_info.keep_retrying, 1);
        EXPECT_EQ(h.dev->serial_info.baud, 115200);
        // messaging is an untyped pointer here. The cast is valid only while both drivers use the
        // fan messaging layer, so a driver that changed its layer would need another check.
        EXPECT_EQ(static_cast<QX_messaging_fan_t *>(h.dev->messaging)->resend_interval_ms, 3000);
        EXPECT_EQ(static_cast<QX_messaging_fan_t *>(h.dev->messaging)->max_resends, 3);
        const QX_dev_funcs_t &f = h.dev->funcs;
        // A null slot tells the caller that the driver has no such operation. Filling one of these
        // in changes what the driver appears to support, so the expectation has to change with it.
        EXPECT_EQ(f.reboot_open_hook, nullptr);
        EXPECT_EQ(f.reboot_done_hook, nullptr);
        EXPECT_EQ(f.reserved29, nullptr);
        EXPECT_EQ(f.condition, nullptr);
        EXPECT_EQ(f.read_barcode, nullptr);
        EXPECT_EQ(f.cashdrawer_open, nullptr);
        EXPECT_EQ(f.setup_io_internal, nullptr);
        // Of the slots compared here, this is the one that differs: UPP fills it and RBA leaves it
        // null.
        EXPECT_EQ(f.display_approval != nullptr, upp);
        EXPECT_NE(f.open_internal, nullptr);
        EXPECT_NE(f.remove_card, nullptr);
        EXPECT_EQ(h.priv()->opened, 0);
        EXPECT_EQ(f.capabilities(h.dev), 0u); // model unknown until read
    }
}

// The checks of the entry points, in order: NULL device, firmware that
// cannot run transactions, an open EMV transaction (or none where one is
// needed).
TEST(RbaDriver, EntryPointChecks)
{
    // Static, because the lambdas in the table have no captures and could not name an ordinary
    // local variable. The null list is not reached by the slot's real work: in both runs of that
    // row one of the checks refuses the call first.
    static const M_list_str_t *no_items = nullptr;
    struct row {
        const char *what;
        std::function<QX_result_t(const QX_dev_funcs_t &, QX_dev_t *)> call;
        // t: refused when can_trans is 0. e: refused while an EMV transaction is open. r: refused
        // unless one is open. A row has at most one of e and r, and with all three false the slot
        // must give neither refusal.
        bool t, e, r; // marked T, E, R
    } rows[] = {
        {"payment begin", [](auto &f, auto *d) { return f.payment_begin(d, 1, 100, 7); }, true, false, false},
        {"payment start", [](auto &f, auto *d) { return f.payment_start(d, 1, 100, false, 7, 1000); }, true, false, false},
        {"start cancel", [](auto &f, auto *d) { return f.payment_start_cancel(d); }, true, false, true},
        {"continue", [](auto &f, auto *d) { return f.payment_continue(d, 100, false); }, true, false, true},
        {"complete", [](auto &f, auto *d) { return f.payment_complete(d, "8A023030", false); }, true, false, true},
        {"keyed", [](auto &f, auto *d) { return f.keyed(d, 1, 100, 7); }, true, true, false},
        {"pin", [](auto &f, auto *d) { return f.pin(d, "4111111111111111", 1); }, true, true, false},
        {"signature", [](auto &f, auto *d) { return f.signature(d); }, true, true, false},
        {"input", [](auto &f, auto *d) { return f.input(d, 1); }, true, true, false},
        {"card class", [](auto &f, auto *d) { return f.cardclass(d, 6); }, true, true, false},
        {"select list", [](auto &f, auto *d) { return f.select_from_list(d, "PICK", no_items); }, true, true, false},
        {"confirm", [](auto &f, auto *d) { return f.confirm(d, "OK?", "", 1, 100); }, true, true, false},
        {"e2e load", [](auto &f, auto *d) { return f.load_e2e_keys(d, "a:b", false); }, true, true, false},
        {"display string", [](auto &f, auto *d) { return f.display_string(d, "HI"); }, false, true, false},
        {"print", [](auto &f, auto *d) { return f.print(d, reinterpret_cast<const unsigned char *>("P"), 1); }, true, true, false},
        {"set date time", [](auto &f, auto *d) { return f.set_datetime(d, 1700000000); }, false, true, false},
        {"get load id", [](auto &f, auto *d) { return f.get_loadidentifier(d); }, true, true, false},
        {"load", [](auto &f, auto *d) { return f.load(d, true); }, true, true, false},
        {"credentials", [](auto &f, auto *d) { return f.get_credentials(d); }, true, true, false},
        {"set language", [](auto &f, auto *d) { return f.set_language(d); }, false, true, false},
        {"heartbeat", [](auto &f, auto *d) { return f.heartbeat(d); }, false, false, false},
        {"reset state", [](auto &f, auto *d) { return f.reset_state(d); }, false, false, false},
        {"close", [](auto &f, auto *d) { return f.close(d); }, false, false, false},
    };
    for (bool upp : {false, true}) {
        // One device serves all rows of a driver, so each row has to leave it as it found it, with
        // no machine and no EMV flag.
        handle h(upp);
        // The table is taken from the real device and not from the argument, so a slot can still
        // be reached when the device passed to it is null.
        const QX_dev_funcs_t f = h.dev->funcs;
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(upp ? "UPP " : "RBA ") + r.what);
            stub::on_loop([&] {
                EXPECT_EQ(r.call(f, nullptr), QX_RESULT_INVALIDUSE);
                QX_dev_rba_t *p = h.priv();
                // Firmware that cannot run transactions.
                p->can_trans = 0;
                // Sets the EMV state that the slot wants, true for the R rows and false for the
                // others, so the firmware check is the only one of the two that can refuse. For
                // "continue" this means an open transaction together with can_trans 0, and the
                // version error must win.
                M_hash_multi_u64_insert_bool(h.dev->driver_store, QX_RBA_PARAM_EMV_ACTIVE, r.r);
                QX_result_t got = r.call(f, h.dev);
                if (r.t)
                    EXPECT_EQ(got, QX_RESULT_VERSIONNOTSUPPORTED);
                else
                    EXPECT_NE(got, QX_RESULT_VERSIONNOTSUPPORTED);
                // The firmware check now passes, which leaves the EMV check as the one under test.
                p->can_trans = 1;
                // The EMV state the slot must not (E) or must (R) find.
                M_hash_multi_u64_insert_bool(h.dev->driver_store, QX_RBA_PARAM_EMV_ACTIVE, !r.r);
                // The EMV flag is now the opposite of what the row wants. "keyed" meets an open
                // transaction and "continue" meets none, and both must return CANNOTRUN; "payment
                // begin" also meets an open one but must not give that error.
                got = r.call(f, h.dev);
                if (r.e || r.r)
                    EXPECT_EQ(got, QX_RESULT_CANNOTRUN);
                else
                    EXPECT_NE(got, QX_RESULT_CANNOTRUN);
                // Rows that got past the checks may have installed a machine. It is destroyed
                // without being run, so that the next row starts clean.
                M_state_machine_destroy(h.dev->sm);
                h.dev->sm = nullptr;
                // Removed and not set to false, so the next row begins with no entry at all.
                M_hash_multi_u64_remove(h.dev->driver_store, QX_RBA_PARAM_EMV_ACTIVE, true);
            });
        }
    }
}

TEST(RbaDriver, StoredArguments)
{
    handle h(false);
    QX_dev_t *d = h.dev;
    stub::on_loop([&] {
        // Without this, payment_start and the other slots marked T in the table above would return
        // the version error and store nothing.
        h.priv()->can_trans = 1;
        const QX_dev_funcs_t &f = d->funcs;
        // Amount 0 always means quick removal; a negative wait is 150 s.
        f.payment_start(d, 1, 0, false, 7, -1);
        // The caller passed false for quick removal, so the true stored here comes from the amount
        // of 0 alone.
        EXPECT_TRUE(b(d, QX_RBA_PARAM_QUICK_REMOVE));
        EXPECT_EQ(u(d, QX_RBA_PARAM_TIMEOUT), 150000u);
        EXPECT_EQ(u(d, QX_RBA_PARAM_INTERFACES), 7u);
        f.payment_start(d, 2, 500, false, 3, 30000);
        // The second call must replace what the first one stored. A flag left at true would show
        // that old arguments leak from one payment into the next.
        EXPECT_FALSE(b(d, QX_RBA_PARAM_QUICK_REMOVE));
        EXPECT_EQ(u(d, QX_RBA_PARAM_TIMEOUT), 30000u);
        f.nonfinancial_swipe(d);
        // nonfinancial_swipe takes no arguments, so type, interfaces and wait are fixed by the
        // driver. Its wait equals the 150 s that a negative wait gives, and it sets quick removal,
        // which the completion below depends on.
        EXPECT_EQ(u(d, QX_RBA_PARAM_TRANTYPE), 9u);
        EXPECT_EQ(u(d, QX_RBA_PARAM_INTERFACES), 1u);
        EXPECT_EQ(u(d, QX_RBA_PARAM_TIMEOUT), 150000u);
        EXPECT_TRUE(b(d, QX_RBA_PARAM_QUICK_REMOVE));
        // Quick removal: completion sends the decline code, never offline.
        M_hash_multi_u64_insert_bool(d->driver_store, QX_RBA_PARAM_EMV_ACTIVE, true);
        f.payment_complete(d, "8A023030", true);
        const char *icc = nullptr;
        M_hash_multi_u64_get_str(d->driver_store, QX_RBA_PARAM_COMPLETE_ICC, &icc);
        // The caller's 8A023030 is tag 8A with length 02 and the text "00"; the stored 8A025A33 is
        // the same tag holding "Z3". The caller's response is replaced, not appended to.
        EXPECT_STREQ(icc, "8A025A33");
        // The last argument of payment_complete was true, yet quick removal keeps it from being
        // recorded.
        EXPECT_FALSE(b(d, QX_RBA_PARAM_UNABLE_ONLINE));
        // The flag must go before confirm is called, because confirm refuses with CANNOTRUN while
        // a transaction is open and would not get as far as its text check.
        M_hash_multi_u64_remove(d->driver_store, QX_RBA_PARAM_EMV_ACTIVE, true);
        // A confirmation without any text is refused after the clear.
        M_hash_multi_u64_insert_str(d->driver_store, QX_RBA_PARAM_TEXT, "left over");
        EXPECT_EQ(f.confirm(d, "", "", 1, 100), QX_RESULT_INVALIDUSE);
        // The old text is gone although the call was refused, which fixes the order: clear first,
        // then validate.
        EXPECT_FALSE(has(d, QX_RBA_PARAM_TEXT));
        // Texts that would end a frame or field.
        EXPECT_EQ(f.confirm(d, "OK\x1c" "97.", "", 1, 100), QX_RESULT_INVALIDUSE);
        M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
        M_list_str_insert(items, "TEA");
        // The literal is split because a hex escape takes in every hex digit after it; unsplit,
        // the F, F, E, E would become part of the escape. One bad item is enough to refuse the
        // whole list.
        M_list_str_insert(items, "CO\x1d" "FFEE");
        EXPECT_EQ(f.select_from_list(d, "PICK", items), QX_RESULT_INVALIDUSE);
        // The list still belongs to the test after the call, so a slot that freed it would cause a
        // double free here.
        M_list_str_destroy(items);
        // The display text is cut to 24 characters.
        EXPECT_EQ(f.display_string(d, "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"), QX_RESULT_SUCCESS);
        // The 30 characters passed in end at X, the 24th letter. The call still succeeds, so
        // callers are not told that text was lost. The pointer is borrowed from the store and must
        // not be freed.
        const char *t = nullptr;
        M_hash_multi_u64_get_str(d->driver_store, QX_RBA_PARAM_TEXT, &t);
        EXPECT_STREQ(t, "ABCDEFGHIJKLMNOPQRSTUVWX");
        // MAC: empty data or MAC refused.
        EXPECT_EQ(f.macgen(d, "K", "", false), QX_RESULT_INVALIDUSE);
        EXPECT_EQ(f.macverify(d, "K", "DATA", ""), QX_RESULT_INVALIDUSE);
        // Master/session keys: nothing to load, accepted at once.
        EXPECT_EQ(f.load_ms_keys(d, "", "", ""), QX_RESULT_SUCCESS);
        // MAC generate installs its machine with the prepared data.
        EXPECT_EQ(f.macgen(d, "K", "DATA", false), QX_RESULT_SUCCESS);
        EXPECT_STREQ(M_state_machine_descr(d->sm, false), "MAC Generate");
        // The machine was only inspected, never run. Clearing the pointer keeps the handle's
        // destructor from destroying it a second time.
        M_state_machine_destroy(d->sm);
        d->sm = nullptr;
    });
}

TEST(RbaDriver, ClearingTheParameterStore)
{
    handle h(true);
    QX_dev_t *d = h.dev;
    stub::on_loop([&] {
        // Each value equals its key, but only presence is checked later, so the values carry no
        // meaning of their own.
        auto fill = [&] {
            for (uint64_t k = 1; k <= 53; k++)
                M_hash_multi_u64_insert_uint(d->driver_store, k, k);
        };
        // Walks the keys in ascending order, which lets the result be compared with a sorted
        // literal. A new parameter numbered above 53 needs both loops extended, or it goes
        // unchecked.
        auto left = [&] {
            std::vector<uint64_t> out;
            for (uint64_t k = 1; k <= 53; k++)
                if (has(d, k))
                    out.push_back(k);
            return out;
        };
        // The store is filled once and the three clears run one after another, so each list is
        // what remains after all the clears before it.
        fill();
        QX_dev_upp_clear_state(d, false);
        EXPECT_EQ(left(), (std::vector<uint64_t>{3, 4, 5, 6, 9, 11, 12, 13, 17, 18, 19, 22, 32, 42, 43, 44, 52, 53}));
        // The full clear takes 4, 5, 17, 18 and 19 on top of the partial one. The persist clear
        // then takes 6, 12 and 13, leaving ten keys that none of the three touches.
        QX_dev_upp_clear_state(d, true);
        EXPECT_EQ(left(), (std::vector<uint64_t>{3, 6, 9, 11, 12, 13, 22, 32, 42, 43, 44, 52, 53}));
        QX_dev_upp_clear_state_persist(d);
        EXPECT_EQ(left(), (std::vector<uint64_t>{3, 9, 11, 22, 32, 42, 43, 44, 52, 53}));
        // Operation done: partial when it ended, full otherwise.
        fill();
        d->funcs.op_done(d, QX_OPDONE_REASON_ENDED);
        // Key 18 is the probe because the lists above show that it survives a partial clear and
        // not a full one.
        EXPECT_TRUE(has(d, 18));
        d->funcs.op_done(d, QX_OPDONE_REASON_RECONNECT_TIMEOUT);
        EXPECT_FALSE(has(d, 18));
    });
}

TEST(RbaDriver, InfoAndLoaSlots)
{
    struct row {
        bool        upp;
        const char *kernel;
        int32_t     model;
        QX_result_t result;
        size_t      rows; // lines after the header
    } rows[] = {
        {false, "467", 4, QX_RESULT_SUCCESS, 4},    {false, "538", 4, QX_RESULT_SUCCESS, 6},
        {false, "538", 4096, QX_RESULT_SUCCESS, 3}, {true, "83800", 8, QX_RESULT_SUCCESS, 4},
        {true, "901", 8, QX_RESULT_SUCCESS, 8},     {false, "999", 4, QX_RESULT_DEVICE_UNSUPPORTED, 0},
        {true, "", 8, QX_RESULT_DEVICE_UNSUPPORTED, 0},
    };
    // The row count depends on kernel and model together: kernel 538 gives 6 lines for model 4 and
    // 3 for model 4096. An unknown and an empty kernel version are refused alike.
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.upp ? "UPP " : "RBA ") + r.kernel);
        handle h(r.upp);
        QX_dev_t *d = h.dev;
        stub::on_loop([&] {
            h.priv()->model = r.model;
            // The slots read what the device already knows about itself, so the test fills d->info
            // by hand in place of opening a terminal.
            M_hash_dict_insert(d->info, "device_kernver", r.kernel);
            M_hash_dict_insert(d->info, "serialnum", "12345678");
            // Set to success beforehand, so a failure found below was written by the slot.
            d->result = QX_RESULT_SUCCESS;
            // The return code only says that the request was accepted. Whether the kernel is
            // supported is reported in d->result, so a caller looking at the return code alone
            // would miss the refusal.
            EXPECT_EQ(d->funcs.loas(d), QX_RESULT_SUCCESS);
            EXPECT_EQ(d->result, r.result);
            const char *loa = M_hash_dict_get_direct(d->result_dict, "loa");
            if (r.result == QX_RESULT_SUCCESS) {
                // In a lambda ASSERT leaves only the lambda: the rest of this row is skipped and
                // the loop goes on to the next one.
                ASSERT_NE(loa, nullptr);
                std::string s(loa);
                // rfind with position 0 can match only at the start, so this is a test for the
                // header as a prefix.
                EXPECT_EQ(s.rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u);
                // Each line, the header included, ends in a newline, so kernel 467 with its 4 rows
                // must give 5.
                EXPECT_EQ(static_cast<size_t>(std::count(s.begin(), s.end(), '\n')), r.rows + 1);
            } else {
                EXPECT_EQ(loa, nullptr);
                EXPECT_STREQ(M_hash_dict_get_direct(d->result_dict, "error"), "Kernel version is not supported");
            }
            EXPECT_EQ(d->funcs.info(d), QX_RESULT_SUCCESS);
            EXPECT_STREQ(M_hash_dict_get_direct(d->result_dict, "serialnum"), "12345678");
            // For the refused rows an error was present a moment ago. info must not carry the text
            // of the earlier request into its own answer.
            EXPECT_EQ(M_hash_dict_get_direct(d->result_dict, "error"), nullptr);
        });
    }
}

TEST(RbaDriver, E2ePackage)
{
    struct row {
        const char                        *package;
        bool                               refused;
        std::map<std::string, std::string> pairs;
    } rows[] = {
        {"Key1:A|nocolon|a:b:c|KEY2:B", false, {{"key1", "A"}, {"key2", "B"}}},
        {"k:v", false, {{"K", "v"}}},
        {"", true, {}},
        {"|", false, {}},
    };
    // Entries are split at the bar and need exactly one colon, so "nocolon" and "a:b:c" are
    // skipped without failing the package. The lookups use another case than the input, so keys
    // match regardless of case while values keep theirs.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.package);
        M_hash_dict_t *dct = QX_dev_rba_parse_e2e_package(r.package);
        if (r.refused) {
            EXPECT_EQ(dct, nullptr);
            continue;
        }
        // A lone bar holds no usable entry but still yields an empty dictionary; null is kept for
        // the empty package. Callers have to handle the two differently.
        ASSERT_NE(dct, nullptr);
        // The count matters as much as the lookups: without it, a skipped entry that slipped in
        // would go unnoticed.
        EXPECT_EQ(M_hash_dict_num_keys(dct), r.pairs.size());
        for (const auto &p : r.pairs)
            EXPECT_STREQ(M_hash_dict_get_direct(dct, p.first.c_str()), p.second.c_str());
        M_hash_dict_destroy(dct);
    }
    handle h(false);
    stub::on_loop([&] {
        h.priv()->can_trans = 1;
        // The slot turns the parser's null into GENERICFAIL.
        EXPECT_EQ(h.dev->funcs.load_e2e_keys(h.dev, "", true), QX_RESULT_GENERICFAIL);
        h.dev->funcs.load_e2e_keys(h.dev, "a:1|b:2", true);
        // The last argument of load_e2e_keys ends up under FULL and the parsed package under
        // E2E_DICT, where the machine installed by the call can find them.
        EXPECT_TRUE(b(h.dev, QX_RBA_PARAM_FULL));
        EXPECT_TRUE(has(h.dev, QX_RBA_PARAM_E2E_DICT));
        M_state_machine_destroy(h.dev->sm);
        h.dev->sm = nullptr;
    });
}

TEST(RbaDriver, PerDeviceAbilities)
{
    struct row {
        bool     upp;
        int32_t  model;
        uint32_t firmware;
        uint32_t caps;
        bool     pole, touch, video;
        uint32_t buttons;
    } rows[] = {
        {false, 4, 189999, 0x16ff7cf, true, true, false, 5}, {false, 4, 190000, 0x1eff7cf, true, true, false, 5},
        {false, 1, 230004, 0x16ff74f, false, false, false, 4}, {false, 1024, 230004, 0x16d974f, false, false, false, 2},
        {false, 0, 230004, 0, false, false, false, 0},        {true, 8, 80010, 0x1eff7ff, true, true, true, 5},
        {true, 256, 80010, 0x16c007f, false, false, false, 0}, {true, 32, 80010, 0x1fff7ff, true, true, false, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.model) + (r.upp ? " UPP" : " RBA"));
        handle h(r.upp);
        stub::on_loop([&] {
            // Model and firmware are set by hand, since they are unknown until a terminal has been
            // read. The abilities are worked out from these two at the time of the call.
            h.priv()->model    = r.model;
            h.priv()->firmware = r.firmware;
            EXPECT_EQ(h.dev->funcs.capabilities(h.dev), r.caps);
            EXPECT_EQ(r.upp ? QX_dev_upp_can_pole(h.dev) : QX_dev_rba_can_pole(h.dev), r.pole);
            EXPECT_EQ(r.upp ? QX_dev_upp_has_touch_screen(h.dev) : QX_dev_rba_has_touch_screen(h.dev), r.touch);
            EXPECT_EQ(r.upp ? QX_dev_upp_num_buttons(h.dev) : QX_dev_rba_num_buttons(h.dev), r.buttons);
            // Only UPP has a video query, so the video column of the RBA rows is not compared with
            // anything.
            if (r.upp) {
                EXPECT_EQ(QX_dev_upp_can_video(h.dev), r.video);
            }
        });
    }
    EXPECT_EQ(QX_dev_rba_caps(nullptr), 0u);
}

TEST(RbaDriver, PoleLineCardholderNameAndXmlField)
{
    struct row {
        uint64_t    type;
        uint64_t    amount;
        const char *text; // nullptr: none
    } rows[] = {
        {1, 1234, "PURCHASE $12.34"}, {2, 0, "REFUND"}, {0, 500, "$5.00"},
        {9, 100, nullptr},            {0, 0, nullptr},  {11, 7, "UNKNOWN $0.07"},
    };
    handle h(false);
    QX_dev_t *d = h.dev;
    stub::on_loop([&] {
        // Amounts are in cents: 1234 becomes $12.34 and 7 becomes $0.07. An amount of 0 is left
        // out, type 0 leaves out the word, and with neither there is no text. Type 9 gives no text
        // even with an amount, while type 11 falls back to UNKNOWN.
        for (const auto &r : rows) {
            SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.amount));
            M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_TRANTYPE, r.type);
            M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_AMOUNT, r.amount);
            char *t = QX_dev_rba_gen_type_amount_message(d);
            if (r.text == nullptr) {
                EXPECT_EQ(t, nullptr);
            } else {
                EXPECT_STREQ(t, r.text);
            }
            // The message is allocated for the caller. M_free accepts null, so the rows without
            // text need no branch.
            M_free(t);
        }
        QX_dev_rba_extract_cardholdername(d, "%B4111111111111111^DOE/JOHN ^2512101?");
        // The name is what stands between the two carets, copied as it is, so the trailing blank
        // stays.
        EXPECT_STREQ(M_hash_dict_get_direct(d->result_dict, "cardholdername"), "DOE/JOHN ");
        // Removed so that the next check cannot be met, or spoiled, by the name just stored. An
        // empty name must add no entry.
        M_hash_dict_remove(d->result_dict, "cardholdername");
        QX_dev_rba_extract_cardholdername(d, "%B4111111111111111^^2512101?");
        EXPECT_EQ(M_hash_dict_get_direct(d->result_dict, "cardholdername"), nullptr);

        // Gives field 5 a value and leaves field 6 unset, so the two calls below take different
        // ways: 50.00 from the load replaces the default 0.00, and field 6 falls back to its
        // default 9999.99.
        QX_load_set_emvfield(d->load, nullptr, 5, "50.00", 0);
        M_xml_node_t *root = M_xml_create_element("tlvtree", nullptr);
        EXPECT_TRUE(QX_dev_rba_add_xml_node_field(d, root, 5, nullptr, "0.00", 12, "0x9F1B", true, 0));
        EXPECT_TRUE(QX_dev_rba_add_xml_node_field(d, root, 6, nullptr, "9999.99", 12, "0xDF8123", true, 2));
        char *xml = M_xml_write(root, M_XML_WRITER_NONE, nullptr);
        // Amounts lose the decimal point and are padded with zeros to the 12 digits asked for:
        // 50.00 is 5000 cents and becomes 000000005000.
        EXPECT_STREQ(xml, "<tlvtree><node tag=\"0x9F1B\">000000005000</node><node tag=\"0xDF8123\">000000999999</node></tlvtree>");
        // The text and the tree are separate allocations, and both belong to the test.
        M_free(xml);
        M_xml_node_destroy(root);
    });
}

// Masked data is read by position: six leading and four trailing PAN digits, the PAN length, one
// character, then the expiry data. The digits between are filled with zeros, so length 16 gives
// 476173, six zeros and 0010. A swipe goes on with a name length and name, then a flag: 1 is
// followed by the IC format, a 24-character KSN and counted encrypted data, 0 by counted clear
// tracks. Expiry dates turn from 2512 into 1225.
TEST(RbaDriver, OnGuardCardData)
{
    const std::string FS  = "\x1c";
    const std::string KSN = "FFFF9876543210E00001ABCD";
    struct row {
        const char                        *what;
        std::string                        data;
        bool                               swipe;
        bool                               ok;
        std::map<std::string, std::string> want; // result keys, or "err"
    } rows[] = {
        {"masked track 2, encrypted", "ENC" + FS + "4761730010" "16X25121010" "00" "1" "B" + KSN + "08ENCDATA1" "00" "00",
         true, true,
         {{"e_trackdata", ";4761730000000010=25121010?|ENCDATA1"}, {"e_id", "OnGuard|" + KSN}}},
        {"masked track 1 with name", "ENC" + FS + "4761730010" "16X00000000" "08DOE/JANE" "1" "B" + KSN + "02E1" "00" "00",
         true, true, {{"e_trackdata", "%B4761730000000010^DOE/JANE^00000000?|E1"}}},
        {"masked keyed", "K" + FS + "5413330011" "16X25120000" "1" "B" + KSN + "04ABCD", false, true,
         {{"expdate", "1225"}, {"e_account", "5413330000000011|ABCD"}}},
        {"masked swipe, clear tracks follow", "ENC" + FS + "4761730010" "16X25121010" "00" "0" "05ABCDE" "041234",
         true, true, {{"trackdata", "%BABCDE?;1234?"}}},
        {"clear swipe form", "B4111^DOE^2512" + FS + "4111=2512" + FS, true, true,
         {{"trackdata", "%B4111^DOE^2512?;4111=2512?"}}},
        {"clear keyed form", "1" + FS + "4111111111111111=2512" + FS, false, true,
         {{"account", "4111111111111111"}, {"expdate", "1225"}}},
        {"clear track in the payload", "ENC" + FS + "4111111111111111=2512101", true, true,
         {{"trackdata", ";4111111111111111=2512101?"}}},
        {"empty", "", true, false, {{"err", "Missing OnGuard account information: Empty"}}},
        {"no payload", "ENC" + FS, true, false, {{"err", "OnGuard data format error: Payload data not present or invalid"}}},
        {"short masked data", "ENC" + FS + "12345", true, false, {{"err", "failed to read masked data"}}},
        {"no PAN length", "ENC" + FS + "4761730010" "00X25121010" "00" "1", true, false,
         {{"err", "failed to determine PAN length"}}},
        {"all zeros", "ENC" + FS + "4761730010" "16X25121010" "00" "1" "B000", true, false,
         {{"err", "Invalid data returned (all 0's). Possible track 1 only read"}}},
        {"bad IC format", "ENC" + FS + "4761730010" "16X25121010" "00" "1" "XB12", true, false,
         {{"err", "Invalid IC data format: X"}}},
        {"short KSN", "ENC" + FS + "4761730010" "16X25121010" "00" "1" "B1234", true, false,
         {{"err", "Failed to read KSN: invalid length"}}},
        {"no encrypted data", "ENC" + FS + "4761730010" "16X25121010" "00" "1" "B" + KSN + "00", true, false,
         {{"err", "Failed to read encrypted card data: empty"}}},
    };
    handle h(false);
    QX_dev_t *d = h.dev;
    stub::on_loop([&] {
        M_hash_multi_u64_insert_uint(d->driver_store, QX_RBA_PARAM_KEYED_VERIFY, 1);
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            // Dropped before each row, so a value left by the row before cannot satisfy this one.
            M_hash_dict_destroy(d->result_dict);
            d->result_dict = nullptr;
            char err[128]  = "";
            EXPECT_EQ(QX_dev_rba_parse_enc_onguard(d, r.data.c_str(), r.swipe, err, sizeof(err)), r.ok);
            // Only the keys a row lists are compared; further keys in the result are not noticed.
            for (const auto &w : r.want) {
                if (w.first == "err") {
                    EXPECT_STREQ(err, w.second.c_str());
                } else {
                    // The dictionary may still be null here, and a null value makes EXPECT_STREQ
                    // fail with a message where a direct lookup could crash.
                    const char *v = d->result_dict != nullptr ? M_hash_dict_get_direct(d->result_dict, w.first.c_str()) : nullptr;
                    EXPECT_STREQ(v, w.second.c_str()) << w.first;
                }
            }
        }
    });
}

} // namespace

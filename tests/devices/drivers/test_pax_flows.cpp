// PAX prompt and device flows against the simulated terminal: the request
// fields on the wire, the answers, the load identifier kept in the terminal,
// the pole display, and caller texts that would end a frame or a field.
#include "devices/drivers/support_pax_lane.hpp"

using namespace paxlane;

namespace {

// Field separator, kept as a string so it can be joined into the expected requests.
const std::string FS(1, 0x1C);

// Looks at the latest request of the given command, so rows sharing a terminal see their own. It
// cannot tell that a flow sent nothing if an earlier one used the same command; tests that need
// this compare request counts or open a new terminal.
std::string fields_of(lane &l, const std::string &cmd)
{
    auto r = l.term->requests(cmd);
    // Keeps "nothing sent" apart from a request whose fields are all empty.
    if (r.empty())
        return "<none>";
    return sim::pax::join(r.back().fields, 0x1C);
}

// Builds a lane and opens it. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value, so a test goes on even when the open failed.
std::unique_ptr<lane> opened(conn c = conn::tcp, sim::pax_profile p = {}, const QX_load_t *load = nullptr)
{
    auto l = std::make_unique<lane>(c, p, "", "", load);
    EXPECT_EQ(l->open().result, QX_RESULT_SUCCESS);
    return l;
}

} // namespace

// The text is wrapped to the terminal's width, and the second field takes the first line: with 11
// columns "THE QUICK" stands there, while "BROWN FOX" goes into the first field and "JUMPS" into
// the third. With 0 lines nothing of the text is sent, yet the call succeeds.
TEST(PaxFlows, DisplayString)
{
    struct row {
        const char *text;
        int         lines;
        int         width;
        std::string fields;
    } rows[] = {
        {"HELLO WORLD", 2, 16, "\\C " + FS + "HELLO WORLD" + FS + "\\C " + FS + "N" + std::string(6, 0x1C)},
        {"THE QUICK BROWN FOX JUMPS", 3, 11, "\\CBROWN FOX" + FS + "THE QUICK" + FS + "\\CJUMPS" + FS + "N" +
                                                 std::string(6, 0x1C)},
        {"HELLO", 0, 16, "\\C " + FS + " " + FS + "\\C " + FS + "N" + std::string(6, 0x1C)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // The display size belongs to the simulated terminal, so it has to be set before the lane
        // is built, and each row needs a terminal of its own.
        sim::pax_profile p;
        p.lines = r.lines;
        p.width = r.width;
        auto   l = opened(conn::tcp, p);
        answer a = l->run_op(31, [&](QX_dev_t *d) { return d->funcs.display_string(d, r.text); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(fields_of(*l, "A10"), r.fields);
    }
}

// Selection 1 is yes and 2 is no. Another number is reported as unsupported with its value, and a
// selection that is no number gets a different text; neither may set "confirmed".
TEST(PaxFlows, Confirm)
{
    struct row {
        std::string sel;
        QX_result_t result;
        const char *confirmed;
        const char *error;
    } rows[] = {
        {"1", QX_RESULT_SUCCESS, "yes", "<none>"},
        {"2", QX_RESULT_SUCCESS, "no", "<none>"},
        {"7", QX_RESULT_DEVICE_ERROR, "<none>", "Unsupported selection (0x7)"},
        {"x", QX_RESULT_DEVICE_ERROR, "<none>", "Confirm request failed: Could not determine selection"},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.sel);
        l->term->set_selection(r.sel);
        // 40 characters, eight more than the 32 that the expected request carries. The message is
        // cut without an error, while the long text goes out in a field of its own.
        std::string msg(40, 'm');
        answer      a = l->run_op(25, [&](QX_dev_t *d) { return d->funcs.confirm(d, msg.c_str(), "Long text", 1, 100); });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "confirmed"), r.confirmed);
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(fields_of(*l, "A56"), std::string(32, 'm') + FS + "Long text" + FS + "YES" + FS + FS + "NO" +
                                            std::string(11, 0x1C) + "0");
    }
    // A terminal's failure code is mapped.
    l->term->script_reply("A56", {"100023", "USER ABORTED", {}});
    answer a = l->run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); });
    // The terminal's code 100023 becomes a cancel instead of a general device error.
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
}

// The input type picks the prompt and the field values of the request. Type 9 has no prompt of its
// own and goes out as "Input", and an empty entry for the amount, type 4, comes back as "0".
TEST(PaxFlows, Input)
{
    struct row {
        uint32_t    type;
        std::string entered;
        QX_result_t result;
        std::string request; // fields of A36
        const char *input;
    } rows[] = {
        {1, "5551234", QX_RESULT_SUCCESS, "ENTER PHONE NUMBER" + FS + "6" + FS + "1" + FS + "11" + FS + FS + FS + "1" + FS,
         "5551234"},
        {3, "30301", QX_RESULT_SUCCESS, "ENTER ZIP CODE" + FS + "0" + FS + "5" + FS + "9" + FS + FS + FS + "1" + FS, "30301"},
        {4, "", QX_RESULT_SUCCESS, "ENTER AMOUNT" + FS + "4" + FS + "1" + FS + "32" + FS + FS + FS + "1" + FS, "0"},
        {9, "abc", QX_RESULT_SUCCESS, "Input" + FS + "0" + FS + "1" + FS + "32" + FS + FS + FS + "1" + FS, "abc"},
        {7, std::string(64, 'e'), QX_RESULT_DEVICE_ERROR, "ENTER EMAIL" + FS + "0" + FS + "1" + FS + "32" + FS + FS + FS + "1" + FS,
         "<none>"},
    };
    auto l = opened();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        l->term->set_input(r.entered);
        answer a = l->run_op(21, [&](QX_dev_t *d) { return d->funcs.input(d, r.type); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "input"), r.input);
        // Also checked for the row that fails: its 64 characters are turned down only after the
        // request has gone out.
        EXPECT_EQ(fields_of(*l, "A36"), r.request);
    }
    // Counts requests of every command, so the refusal of type 0 is shown to happen before
    // anything is sent.
    size_t before = l->term->requests().size();
    answer a      = l->run_op(21, [](QX_dev_t *d) { return d->funcs.input(d, 0); });
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Missing input type");
    EXPECT_EQ(l->term->requests().size(), before);
}

// The selection is the number of the pressed button, counted from 1, so its meaning depends on how
// many presets are shown: with three, 4 is the last button, and with two, 3 is. A fourth preset is
// not sent, and no "NO" button either.
TEST(PaxFlows, SelectAmount)
{
    struct row {
        const char           *what;
        uint32_t              kind;
        std::vector<uint64_t> presets;
        bool                  other;
        std::string           sel;
        QX_result_t           result;
        // When the presets are all 0, no buttons are sent. Without "other" the call is refused;
        // with it the flow goes directly to entering an amount.
        std::string           buttons; // fields of A06 ("" when nothing is sent)
        // A tip preset is answered as "percent", while a cashback preset and an entered amount are
        // answered as "amount".
        const char           *key;
        const char           *value;
    } rows[] = {
        {"tip 2", 1, {15, 18, 20}, true, "2", QX_RESULT_SUCCESS,
         "TIP PERCENT" + FS + "15%" + FS + "18%" + FS + "20%" + FS + "OTHER" + FS + FS + "1" + FS, "percent", "18"},
        {"tip other", 1, {15, 18, 20}, true, "4", QX_RESULT_SUCCESS,
         "TIP PERCENT" + FS + "15%" + FS + "18%" + FS + "20%" + FS + "OTHER" + FS + FS + "1" + FS, "amount", "12345"},
        {"cash no", 2, {20, 40}, false, "3", QX_RESULT_CANCEL,
         "CASHBACK AMOUNT" + FS + "$20" + FS + "$40" + FS + "NO" + FS + FS + FS + "1" + FS, "error", "Canceled"},
        {"four presets", 2, {5, 10, 20, 50}, false, "1", QX_RESULT_SUCCESS,
         "CASHBACK AMOUNT" + FS + "$5" + FS + "$10" + FS + "$20" + FS + FS + FS + "1" + FS, "amount", "5"},
        {"bad digit", 1, {15, 18, 20}, false, "9", QX_RESULT_DEVICE_ERROR,
         "TIP PERCENT" + FS + "15%" + FS + "18%" + FS + "20%" + FS + "NO" + FS + FS + "1" + FS, "error",
         "Invalid amount selected"},
        {"zeros", 1, {0, 0}, false, "1", QX_RESULT_INVALIDUSE, "", "error", "All amounts cannot be 0"},
        {"none", 1, {}, false, "1", QX_RESULT_INVALIDUSE, "", "error", "No amounts specified"},
        {"zeros other", 1, {0, 0}, true, "1", QX_RESULT_SUCCESS, "", "amount", "12345"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A new terminal for each row, because an A06 left from an earlier row would hide that
        // none was sent in this one.
        auto l = opened();
        l->term->set_selection(r.sel);
        M_list_u64_t *ps = M_list_u64_create(M_LIST_U64_NONE);
        for (auto v : r.presets)
            M_list_u64_insert(ps, v);
        answer a = l->run_op(23, [&](QX_dev_t *d) { return d->funcs.select_amount(d, r.kind, 1, 1000, ps, r.other); });
        // The list belongs to the test and is released only after the operation has ended, as the
        // flow may still use it until then.
        M_list_u64_destroy(ps);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, r.key), r.value);
        EXPECT_EQ(fields_of(*l, "A06"), r.buttons.empty() ? "<none>" : r.buttons);
    }
}

// Of 4100 bytes the first 4000 are sent and the call still succeeds, so a caller gets no sign that
// the text was cut.
TEST(PaxFlows, PrintAndPaper)
{
    auto        l = opened();
    std::string text(4100, 'p');
    answer      a = l->run_op(34, [&](QX_dev_t *d) {
        return d->funcs.print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(fields_of(*l, "A60"), FS + std::string(4000, 'p'));
    l->term->script_reply("A60", {"100032", "PAPER OUT", {}});
    a = l->run_op(34, [](QX_dev_t *d) { return d->funcs.print(d, reinterpret_cast<const unsigned char *>("x"), 1); });
    // Code 100032 has a result of its own, and the terminal's text is passed on as the error.
    EXPECT_EQ(a.result, QX_RESULT_NOPAPER);
    EXPECT_EQ(val(a, "error"), "PAPER OUT");
}

// The load identifier goes into the terminal's "Trailer" in pieces of 32 and
// comes back whole; one too long is refused before anything is sent.
TEST(PaxFlows, LoadIdentifierKeptInTheTerminal)
{
    const std::string us(1, 0x1F);
    std::string       seventy;
    // The letters repeat every 26 and the pieces are 32 long, so the pieces start with A, G and M.
    // Swapped or shifted pieces would therefore show.
    for (int i = 0; i < 70; i++)
        seventy.push_back(static_cast<char>('A' + i % 26));
    struct row {
        std::string id;
        QX_result_t result;
        // There are five places with four separators between them, and unused places stay empty:
        // 70 characters fill 32 + 32 + 6. Five times 32 is 160, so 161 is the shortest identifier
        // that is refused.
        std::string stored;
    } rows[] = {
        {seventy, QX_RESULT_SUCCESS, seventy.substr(0, 32) + us + seventy.substr(32, 32) + us + seventy.substr(64) + us + us},
        {"LOAD 1 2 3", QX_RESULT_SUCCESS, "LOAD 1 2 3" + us + us + us + us},
        {std::string(161, 'z'), QX_RESULT_INVALIDUSE, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        QX_load_t *load = QX_load_create();
        QX_load_set_emvfield(load, nullptr, 31, r.id.c_str(), 0);
        auto l = opened(conn::serial, {}, load);
        // Released right after the open, so the open must already have taken over what the flow
        // below needs.
        QX_load_destroy(load);
        size_t before = l->term->requests().size();
        answer a      = l->run_op(39, [](QX_dev_t *d) {
            // Swaps the machine prepared for the operation for one that runs only the step storing
            // the identifier. The old one is destroyed first, as its pointer is about to be
            // overwritten.
            M_state_machine_destroy(d->sm);
            d->sm = QX_dev_pax_flow_sm(QX_dev_pax_flow_set_loadid);
            return QX_RESULT_SUCCESS;
        });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            // The length is checked before the first piece goes out, so the terminal is never left
            // with part of an identifier.
            EXPECT_EQ(l->term->requests().size(), before);
            EXPECT_EQ(l->term->variable("Trailer"), "");
            continue;
        }
        EXPECT_EQ(fields_of(*l, "A04"), "01" + FS + "Trailer" + FS + r.stored + std::string(9, 0x1C));
        EXPECT_EQ(l->term->variable("Trailer"), r.stored);
        answer g = l->run_op(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); });
        EXPECT_EQ(g.result, QX_RESULT_SUCCESS);
        // Comes back without separators, and the blanks inside "LOAD 1 2 3" survive.
        EXPECT_EQ(val(g, "loadid"), r.id);
        EXPECT_EQ(fields_of(*l, "A02"), "1" + FS + "Trailer" + std::string(5, 0x1C));
    }
}

// Texts that hold a frame's or a field's end are refused with nothing sent.
TEST(PaxFlows, CallerTextsCannotEndAFrame)
{
    auto        l      = opened();
    // The literal is split because a hex escape takes every hex digit that follows, and "A26"
    // would become part of it. The 7 is 3 + 1 + 3 bytes.
    std::string stx    = std::string("PAY\x02" "A26", 7);
    std::string etx    = "PAY\x03" "A26";
    std::string fs     = "PAY\x1C" "X";
    // Compared once at the end, so a single request from any of the refused calls would show.
    size_t      before = l->term->requests().size();
    struct row {
        const char                                  *what;
        size_t                                       slot;
        // Holds the texts by reference, so they have to be declared before the table and outlive
        // it.
        std::function<QX_result_t(QX_dev_t *)>       fn;
    } rows[] = {
        {"confirm stx", 25, [&](QX_dev_t *d) { return d->funcs.confirm(d, stx.c_str(), "", 1, 1); }},
        {"confirm fs long", 25, [&](QX_dev_t *d) { return d->funcs.confirm(d, "ok", fs.c_str(), 1, 1); }},
        {"display etx", 31, [&](QX_dev_t *d) { return d->funcs.display_string(d, etx.c_str()); }},
        {"display fs", 31, [&](QX_dev_t *d) { return d->funcs.display_string(d, fs.c_str()); }},
        {"pole fs", 44, [&](QX_dev_t *d) { return d->funcs.update_pole(d, fs.c_str()); }},
        {"print etx", 34,
         [&](QX_dev_t *d) { return d->funcs.print(d, reinterpret_cast<const unsigned char *>(etx.data()), etx.size()); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        answer a = l->run_op(r.slot, r.fn);
        EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    }
    // A print text may hold FS (it is the last field).
    answer a = l->run_op(34, [&](QX_dev_t *d) {
        return d->funcs.print(d, reinterpret_cast<const unsigned char *>(fs.data()), fs.size());
    });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l->term->requests().size(), before + 1);
    // Frames are counted as well as requests, so a text that broke out into a frame of its own
    // would be noticed too.
    EXPECT_EQ(l->term->peer().frames().size(), before + 1);
}

// The pole text goes out as "A10" by itself; its "A11" is dropped by the
// next flow.
TEST(PaxFlows, PoleDisplay)
{
    auto   l = opened();
    answer a = l->run_op(44, [](QX_dev_t *d) { return d->funcs.update_pole(d, "TOTAL $5.00"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    // The operation ends without waiting for the terminal, so the request may arrive after the
    // result. The count of 4 covers the requests of the open and this one.
    ASSERT_TRUE(l->wait_requests(4)) << l->log();
    EXPECT_EQ(fields_of(*l, "A10"), "TOTAL $5.00" + FS + FS + FS + "N" + std::string(6, 0x1C));
    // The unread answer to the pole text may still be in the line. If the flow took it for the
    // reply to its own request, no "yes" would come out.
    answer c = l->run_op(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); });
    EXPECT_EQ(c.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(c, "confirmed"), "yes");
}

// RBA and UPP driver core: model list and abilities, firmware checks,
// capability masks, the "loa" table, the amount and pole texts and the
// pole-display update.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>

#include <cstring>

namespace zorvane::rba {

namespace {

// Ties the start of a model name to the number the driver uses for that model. Several names may
// share one number when the code treats them alike.
struct model_row {
    const char *prefix;
    int32_t     bit;
};

// Order matters, as the first matching prefix wins: "ismp4" must stand before "ismp", or an
// "iSMP4" would come out as 128 instead of 256. A new prefix that extends an existing one has to
// go above it.
constexpr model_row k_rba_models[] = {
    {"ipp320", 1},   {"ipp350", 2},   {"isc250", 4},   {"isc350", 8},   {"isc480", 32},  {"imp350", 64},
    {"imp657", 256}, {"imp627", 256}, {"ismp4", 256},  {"imp352", 128}, {"ismp", 128},   {"icm122", 512},
    {"iup250", 1024}, {"iwl25", 2048}, {"iuc285", 4096},
};

// These numbers are a separate set from the RBA ones: 2 is "l8000" here but "ipp350" there. A
// model number therefore means something only together with its variant.
constexpr model_row k_upp_models[] = {
    {"l8000", 2},   {"l7000", 4},    {"l5000", 8},    {"l3000", 16},   {"l3600", 16},  {"m5000", 32},
    {"m3500", 32},  {"lk2500", 64},  {"s2000", 128},  {"s4000", 256},  {"s5000", 512}, {"s7000", 1024},
    {"s8000", 1024},
};

} // namespace

// Returns 0 for null or unlisted text, and can_pole and caps both treat 0 as a model with no
// abilities.
int32_t model_from_str(variant v, const char *text)
{
    if (text == nullptr)
        return 0;
    // The prefix match is anchored at the first character, so leading blanks would otherwise hide
    // a known name.
    while (*text == ' ' || *text == '\t')
        text++;
    const model_row *rows = v == variant::rba ? k_rba_models : k_upp_models;
    size_t           n    = v == variant::rba ? M_ARRAY_LEN(k_rba_models) : M_ARRAY_LEN(k_upp_models);
    for (size_t i = 0; i < n; i++) {
        // Only the length of the prefix is compared, without regard to case, so trailing text does
        // no harm: "iSC250 Touch" gives 4.
        if (M_str_caseeq_max(text, rows[i].prefix, M_str_len(rows[i].prefix)))
            return rows[i].bit;
    }
    return 0;
}

// The model is compared as a whole number, not tested as a bit mask, so two model bits combined
// would not match the RBA list. RBA names the models that can, while UPP names those that cannot,
// so a new UPP model gets the pole unless it is excluded here.
bool can_pole(variant v, int32_t model)
{
    if (v == variant::rba)
        return model == 2 || model == 4 || model == 8 || model == 32 || model == 256 || model == 2048;
    return model != 0 && model != 256 && model != 1024;
}

// Model 0 has no capabilities, while a nonzero model without its own case gets the default mask of
// its variant. Firmware affects the RBA result only.
uint32_t caps(variant v, int32_t model, uint32_t firmware)
{
    uint32_t m = 0;
    if (v == variant::rba) {
        switch (model) {
            case 0: return 0;
            case 2: m = 0x1eff74f; break;
            case 4:
            case 8:
            case 32: m = 0x1eff7cf; break;
            case 1024: m = 0x16d974f; break;
            case 2048: m = 0x17ff74f; break;
            case 4096: m = 0x16c804f; break;
            default: m = 0x16ff74f; break;
        }
        // Among the masks above, this takes away just bit 0x800000, which models 2, 4, 8 and 32
        // carry: 0x1eff7cf becomes 0x16ff7cf. The other masks pass through unchanged.
        if (firmware < 190000)
            m &= 0x17ff7cf;
        return m;
    }
    switch (model) {
        case 0: return 0;
        case 2:
        case 4:
        case 8: return 0x1eff7ff;
        case 16:
        case 64:
        case 512: return 0x1eff77f;
        case 32: return 0x1fff7ff;
        case 128: return 0x16ff77a;
        case 256:
        case 1024: return 0x16c007f;
        default: return 0x16ff77f;
    }
}

bool version_can_run_trans(variant v, uint32_t firmware)
{
    if (v == variant::upp)
        return firmware >= 50400;
    if (firmware < 100000)
        return false;
    // Entries are matched as leading decimal digits, not as whole numbers. Thus 10 to 13 rule out
    // 100000 through 139999, while 140004 leaves 140003 and 140005 usable.
    static constexpr uint32_t k_blacklist[] = {10, 11, 12, 13, 140004, 150102, 170002, 190002};
    char                      num[16];
    M_snprintf(num, sizeof(num), "%u", firmware);
    for (uint32_t b : k_blacklist) {
        char entry[16];
        M_snprintf(entry, sizeof(entry), "%u", b);
        // The comparison stops at the length of the entry, which is what makes a short entry cover
        // a whole range of versions.
        if (std::strncmp(num, entry, std::strlen(entry)) == 0)
            return false;
    }
    return true;
}

namespace {

struct loa_set {
    uint32_t    kernel;
    const char *rows;      // each row ends in "\n"
    const char *rows_more; // added except on model bit 4096
};

constexpr loa_set k_rba_loa[] = {
    {467,
     "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n6C,22,E008C8,F000F0A001,no\n"
     "11C,22,E028C8,F000F0A001,no\n",
     ""},
    {538, "4C,22,E008C8,F000F0A001,no\n6C,22,E028C8,F000F0A001,no\n19C,25,6008C8,6000F05001,no\n",
     "3C,22,E0B8C8,F000F0A001,yes\n1C,22,E0F8C8,F000F0A001,yes\n7C,25,60D8C8,6000F05001,no\n"},
    {526, "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n",
     "1C,22,E0F8C8,F000F0A001,yes\n11C,25,60D8C8,6000F05001,no\n"},
};

constexpr loa_set k_upp_loa[] = {
    {838,
     "1C,22,E0F8C8,F000F0A001,yes\n3C,22,E0B8C8,F000F0A001,yes\n4C,22,E008C8,F000F0A001,yes\n"
     "6C,22,E028C8,F000F0A001,yes\n",
     ""},
    {901,
     "1C,22,E0F8C8,F000F0A001,yes\n2C,22,60B8C8,6000F02001,no\n4C,22,60F8C8,6000F0A001,yes\n"
     "8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n12C,25,60D8C8,6000F05001,yes\n"
     "13C,25,6098C8,6000F05001,yes\n14C,25,6008C8,6000F05001,no\n",
     ""},
    {904,
     "1C,22,E0F8C8,F000F0A001,yes\n3C,25,6098C8,6000F05001,yes\n4C,25,6008C8,6000F05001,no\n"
     "6C,22,E008C8,F000F0A001,no\n8C,22,E028C8,F000F0A001,no\n10C,25,60D8C8,6000F05001,yes\n",
     ""},
    {906,
     "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,yes\n5C,22,E008C8,F000F0A001,no\n"
     "9C,25,6098C8,6000705001,yes\n10C,25,6008C8,6000F05001,no\n12C,25,60D8C8,6000F05001,yes\n"
     "14C,22,E028C8,F000F0A001,no\n",
     ""},
};

} // namespace

// Builds a new string that the caller must free: one heading row, then the rows of the kernel. An
// unknown kernel gives null, not a table with only the heading.
char *loa_table(variant v, uint32_t kernel, int32_t model)
{
    const loa_set *sets = v == variant::rba ? k_rba_loa : k_upp_loa;
    size_t         n    = v == variant::rba ? M_ARRAY_LEN(k_rba_loa) : M_ARRAY_LEN(k_upp_loa);
    for (size_t i = 0; i < n; i++) {
        // UPP also accepts the kernel number with two more digits, so 901 and 90100 select the
        // same set. RBA needs the exact number.
        bool hit = sets[i].kernel == kernel || (v == variant::upp && sets[i].kernel * 100 == kernel);
        if (!hit)
            continue;
        M_buf_t *b = M_buf_create();
        M_buf_add_str(b, "id,termtype,termcaps,addltermcaps,pinbypass\n");
        M_buf_add_str(b, sets[i].rows);
        if (model != 4096)
            M_buf_add_str(b, sets[i].rows_more);
        return M_buf_finish_str(b, nullptr);
    }
    return nullptr;
}

// Appends to the caller's buffer. Transaction type 0 returns false before anything is written, so
// the buffer stays as it was.
bool amount_message(M_buf_t *buf, variant v, uint32_t trantype, uint64_t amount, uint32_t firmware,
                    uint64_t placeholder)
{
    if (trantype == 0)
        return false;
    M_buf_add_str(buf, "13.");
    bool replace = false;
    if (v == variant::rba) {
        switch (trantype) {
            case 2:
            case 6:
            case 7:
            case 8:
            case 9:
                // The minus sign is written ahead of the digits and only for firmware up to
                // 219999; from 220000 on these types send the bare amount.
                if (firmware <= 219999)
                    M_buf_add_byte(buf, '-');
                replace = true;
                break;
            case 1:
            case 5:
            case 10: replace = true; break;
            default: break;
        }
    } else {
        // With 0 already refused, this picks types 1, 2 and 5 to 10, the same ones as the RBA
        // switch, but UPP never adds a sign.
        replace = trantype <= 10 && trantype != 3 && trantype != 4;
    }
    // With a placeholder of 1, a zero amount goes out as "13.001", or "13.-001" where the sign
    // applies. Types 3, 4 and those above 10 keep the zero and send "13.000".
    if (replace && amount == 0)
        amount = placeholder;
    // At least three digits (M_buf_add_uint_just would cut longer ones).
    M_bprintf(buf, "%03llu", static_cast<unsigned long long>(amount));
    return true;
}

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

int32_t  QX_rba_model_from_str(const char *text) { return model_from_str(variant::rba, text); }
bool     QX_dev_rba_can_pole_model(int32_t model) { return can_pole(variant::rba, model); }
uint32_t QX_dev_rba_caps_for(int32_t model, uint32_t firmware) { return caps(variant::rba, model, firmware); }
// A wider test than version_can_run_trans: 105000 is supported, yet cannot run transactions.
bool     QX_dev_rba_version_is_supported(uint32_t firmware) { return firmware >= 100000; }
bool     QX_dev_rba_version_can_run_trans(uint32_t firmware) { return version_can_run_trans(variant::rba, firmware); }
char    *QX_dev_rba_loa_table(uint32_t kernel, int32_t model) { return loa_table(variant::rba, kernel, model); }

static void pole_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    QX_dev_rba_update_pole_cb(static_cast<QX_dev_t *>(arg));
}

// Stores the text and starts the pole timer; the message itself is built and queued in
// QX_dev_rba_update_pole_cb. Success therefore means the update was accepted, not that the
// terminal has shown it.
QX_result_t QX_dev_rba_update_pole(QX_dev_t *dev, const char *text)
{
    if (dev == nullptr || dev->driver_data == nullptr || dev->driver_store == nullptr)
        return QX_RESULT_INVALIDUSE;
    auto *priv = static_cast<QX_dev_rba_t *>(dev->driver_data);
    bool  upp  = dev->dev_type == 2;
    if (!can_pole(upp ? variant::upp : variant::rba, priv->model))
        return QX_RESULT_FUNCNOTSUPPORTED;
    // The text goes inside a frame: a control character that ends the frame
    // or a field would send the rest as the caller's own commands.
    if (!QX_dev_rba_text_is_safe(text))
        return QX_RESULT_INVALIDUSE;
    // A busy pole does not let the card prompt time out.
    bool card_wait = false;
    // The timer is restarted with its own interval, and only if it is already running, so a pole
    // update never starts a timeout that was not pending.
    if (M_hash_multi_u64_get_bool(dev->driver_store, QX_RBA_PARAM_CARD_WAIT, &card_wait) && card_wait &&
        dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer))
        M_event_timer_reset(dev->timeout_timer, M_event_timer_get_interval_ms(dev->timeout_timer));
    // Null is stored as empty text, which QX_dev_rba_pole_message answers with its fixed "15.8"
    // message.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, text != nullptr ? text : "");
    zorvane::qx::timer_kick(dev, &priv->pole_timer, pole_cb, 0);
    return QX_RESULT_SUCCESS;
}

// With no text stored, the pointer stays null and the "15.8" message is queued, just as for empty
// text.
void QX_dev_rba_update_pole_cb(QX_dev_t *dev)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    const char *text = nullptr;
    M_hash_multi_u64_get_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, &text);
    char *m = QX_dev_rba_pole_message(text);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(m), M_str_len(m));
    M_free(m);
    // Removal comes last because the text read above belongs to the store and must stay valid
    // until the message has been built from it.
    M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, true);
}

} // extern "C"

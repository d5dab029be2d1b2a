// EPE open flows: the open, the open of a terminal that connected in, and
// the open after a reboot. They fill the device information and the
// driver's private data (model, mode, versions, applications, keys).
#include "devices/drivers/epe/flow/qx_epe_flow_int.hpp"

namespace zorvane::epe::flow {
namespace {

void set_info(QX_dev_t *dev, const char *key, const char *val) { QX_epe_set_if_not_empty(info_dict(dev), key, val); }

// Reads up to three dotted numbers into out. "2.13.4" gives 2, 13, 4 and "3" gives 3, 0, 0: parts
// that are absent stay 0, and empty text leaves all three at 0.
void parse_version(const char *text, uint64_t out[3])
{
    out[0] = out[1] = out[2] = 0;
    const char *p            = text;
    for (size_t i = 0; i < 3 && !M_str_isempty(p); i++) {
        const char *end = nullptr;
        M_str_to_uint64_ex(p, M_str_len(p), 10, &out[i], &end);
        if (end == nullptr || *end != '.')
            break;
        p = end + 1;
    }
}

// ---- open ----

bool pre_reset(void *data, M_state_machine_status_t *, uint64_t *)
{
    // An answer outstanding from before is not waited for.
    priv(dev_of(data))->response_pending = 0;
    return true;
}

// Skips the device information exchange when an earlier open already completed it. post_info sets
// info_known after a full run, and pre_unknown clears it for the opens that must ask again. When
// skipped, the model, mode, versions and application bits in the private data stay as last read.
bool pre_info(void *data, M_state_machine_status_t *status, uint64_t *)
{
    if (priv(dev_of(data))->info_known) {
        *status = NEXT;
        return false;
    }
    return true;
}

status_t post_info(void *data, M_state_machine_status_t sub, uint64_t *)
{
    // DONE of the inner machine has to become NEXT here; passing DONE on would end the whole open
    // after this step. Any other status goes through unchanged and leaves info_known alone.
    if (sub == DONE) {
        priv(dev_of(data))->info_known = 1;
        return NEXT;
    }
    return sub;
}

status_t info_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "platform/sysinfo", nullptr, nullptr, "device info request"));
}

// One application to look for. bit is or-ed into the driver's apps mask when the terminal reports
// a version for it, and old_only rows are passed over once new_platform is set.
struct app_row {
    const char *name;
    int32_t     bit;
    int32_t     model; // 0 both
    bool        old_only;
};

// The two stock rows share one bit because the application's name depends on the model. A LUXE6000
// on platform 2.7 is checked for "Stock62" and not "Stock"; on 2.8 neither is looked for, so
// neither is reported missing.
constexpr app_row k_apps[] = {
    {"desktop", QX_EPE_APP_DESKTOP, 0, false},
    {"payment", QX_EPE_APP_PAYMENT, 0, false},
    {"pinpad", QX_EPE_APP_PINPAD, 0, false},
    {"Stock62", QX_EPE_APP_STOCK, QX_EPE_MODEL_LUXE6000, true},
    {"Stock", QX_EPE_APP_STOCK, QX_EPE_MODEL_LUXE8000, true},
};

// Turns the sysinfo answer into device info entries and private data. The platform version and the
// model have to be settled before the application loop, which filters its rows by both. An unknown
// model or mode sets failed instead of returning, so the rest of the information is still filled
// in before the state ends in ERROR.
status_t info_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_data_t    *d   = priv(dev);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "device info response");
    status_t          s   = st(r.result);
    if (s != NEXT) {
        QX_epe_response_clean(&r);
        return s;
    }
    // The strings returned point into r.values, so every use of val has to come before r is
    // cleaned.
    auto val = [&](const char *k) -> const char * {
        return r.values != nullptr ? M_hash_dict_get_direct(r.values, k) : nullptr;
    };
    M_hash_dict_t *info = info_dict(dev);
    M_hash_dict_insert(info, "device_manuf", "Equinox");
    M_hash_dict_insert(info, "device_app", "Equinox Payment Engine");

    const char *sn  = val("platform.terminalSn");
    // The serial number of the previous open is still in the info dictionary here. It has to be
    // compared before the new one is stored below. A swap is logged and both numbers go to the
    // result, but the open goes on; with either number empty no comparison is made.
    const char *old = M_hash_dict_get_direct(info, "serialnum");
    if (!M_str_isempty(old) && !M_str_isempty(sn) && !M_str_eq(old, sn)) {
        M_hash_dict_t *res = result_dict(dev);
        M_hash_dict_insert(res, "serialnum_previous", old);
        M_hash_dict_insert(res, "serialnum", sn);
        QX_epe_log_error(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
    }
    set_info(dev, "serialnum", sn);
    set_info(dev, "device_kernver", val("platform.scrL2Version"));
    set_info(dev, "device_appver", val("platform.platformVersion"));
    set_info(dev, "device_fwver", val("platform.fwVersion"));

    parse_version(val("platform.platformVersion"), d->platform_ver);
    d->new_platform = 0;
    bool ep4        = false;
    // Two limits are applied: from 2.8 the platform counts as new, from 2.13 it also gets
    // expresspay4. So 2.9 sets new_platform alone, while 2.13 and 3.0 set both.
    if (d->platform_ver[0] >= 3) {
        d->new_platform = 1;
        ep4             = true;
    } else if (d->platform_ver[0] == 2 && d->platform_ver[1] >= 8) {
        d->new_platform = 1;
        ep4             = d->platform_ver[1] >= 13;
    }
    // The info dictionary outlives a single open, so the entry is removed when it does not apply;
    // otherwise a "YES" from an earlier open would remain.
    if (ep4)
        M_hash_dict_insert(info, "expresspay4", "YES");
    else
        M_hash_dict_remove(info, "expresspay4");

    bool        failed = false;
    const char *name   = val("platform.terminalFamilyName");
    if (M_str_isempty(name))
        name = val("platform.terminalName");
    if (M_str_caseeq(name, "LUXE6000")) {
        d->model = QX_EPE_MODEL_LUXE6000;
    } else if (M_str_caseeq(name, "LUXE8000")) {
        d->model = QX_EPE_MODEL_LUXE8000;
    } else {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unknown device model: %s", M_str_safe(name));
        failed = true;
    }
    const char *mode = val("mode");
    if (M_str_caseeq(mode, "development")) {
        d->mode = QX_EPE_MODE_DEVELOPMENT;
    } else if (M_str_caseeq(mode, "production")) {
        d->mode = QX_EPE_MODE_PRODUCTION;
    } else {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Unknown mode: %s", M_str_safe(mode));
        failed = true;
    }
    set_info(dev, "device_model", QX_epe_model_to_str(d));
    set_info(dev, "device_mode", mode);

    // Bits are or-ed in below, so the mask starts from 0 to drop applications that are no longer
    // installed.
    d->apps            = 0;
    M_buf_t *installed = M_buf_create();
    M_buf_t *missing   = M_buf_create();
    for (const app_row &a : k_apps) {
        if (a.model != 0 && a.model != d->model)
            continue;
        if (a.old_only && d->new_platform)
            continue;
        char key[64];
        M_snprintf(key, sizeof(key), "apps.%s", a.name);
        const char *v = val(key);
        if (!M_str_isempty(v)) {
            d->apps |= a.bit;
            // The comma goes in before every entry but the first, giving lists such as
            // "desktop_1.2,payment_3.4".
            if (M_buf_len(installed) > 0)
                M_buf_add_byte(installed, ',');
            M_bprintf(installed, "%s_%s", a.name, v);
            QX_dev_log(dev, QX_LOG_INFO, "Found app \"%s\" (version %s)", a.name, v);
        } else {
            if (M_buf_len(missing) > 0)
                M_buf_add_byte(missing, ',');
            M_buf_add_str(missing, a.name);
            QX_dev_log(dev, QX_LOG_WARN, "Missing app \"%s\"", a.name);
        }
    }
    char *inst = M_buf_finish_str(installed, nullptr);
    char *miss = M_buf_finish_str(missing, nullptr);
    set_info(dev, "apps_installed", inst);
    set_info(dev, "apps_missing", miss);
    M_free(inst);
    M_free(miss);
    // The version of the pinpad application is kept apart from the platform version. It is read
    // from r, so this stays ahead of the clean-up on the next line.
    parse_version(val("apps.pinpad"), d->app_ver);
    QX_epe_response_clean(&r);
    return failed ? ERROR : NEXT;
}

status_t date_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "platform/date/get", nullptr, nullptr, "date/time request"));
}

// Stores the terminal's clock text as device_time. An answer that is not text, is empty or has 64
// bytes or more is passed over without failing the open, because the state returns the status of
// the exchange alone.
status_t date_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev = dev_of(data);
    QX_epe_raw_response_t r   = QX_epe_receive_raw(dev, true, "receive date/time");
    status_t              s   = st(r.result);
    if (s == NEXT && r.content_type == QX_EPE_CONTENT_TEXT && r.body.text != nullptr) {
        size_t len = M_parser_len(r.body.text);
        if (len > 0 && len < 64) {
            // The parser's bytes carry no terminating zero, so the copy is bounded by len.
            char *t = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(r.body.text)), len);
            M_hash_dict_insert(info_dict(dev), "device_time", t);
            M_free(t);
        }
    }
    QX_epe_raw_response_clean(&r);
    return s;
}

status_t keys_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "platform/key", nullptr, nullptr, "key info request"));
}

// An element's value given as a child element or as an attribute.
const char *child_or_attr(M_xml_node_t *e, const char *name)
{
    for (size_t i = 0; i < M_xml_node_num_children(e); i++) {
        M_xml_node_t *c = M_xml_node_child(e, i);
        if (M_xml_node_type(c) == M_XML_NODE_TYPE_ELEMENT && M_str_caseeq(M_xml_node_name(c), name)) {
            // A matching child wins over an attribute of the same name, even when it has no text:
            // the result is then "" and the attribute is not consulted.
            const char *t = M_xml_xpath_text_first(c, "text()");
            return t != nullptr ? t : "";
        }
    }
    return M_xml_node_attribute(e, name);
}

status_t keys_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev = dev_of(data);
    QX_epe_data_t        *d   = priv(dev);
    QX_epe_raw_response_t r   = QX_epe_receive_raw(dev, true, "key info response");
    status_t              s   = st(r.result);
    // While the answer is outstanding the state is entered again later, so the slot flags are not
    // touched until there is a final status.
    if (s == WAIT)
        return s;
    // Both flags are rebuilt from this answer, so a key that is no longer listed does not stay
    // marked as loaded. key_slot1 later decides whether payment start asks for encryption and
    // whether clear card data is accepted.
    d->key_slot1 = 0;
    d->key_slot4 = 0;
    if (s == NEXT && r.content_type == QX_EPE_CONTENT_XML && r.body.xml != nullptr &&
        M_str_eq(M_xml_xpath_text_first(r.body.xml, "/injected-keys/result/text()"), "0")) {
        size_t         n    = 0;
        M_xml_node_t **keys = M_xml_xpath(r.body.xml, "/injected-keys/message/key", 0, &n);
        for (size_t i = 0; i < n; i++) {
            const char *id = child_or_attr(keys[i], "key-id");
            if (M_str_isempty(id))
                continue;
            const char *desc = child_or_attr(keys[i], "key-type-description");
            char        k[96];
            // Each reported key gets its own info entry, for example key_slot_4, whose value is
            // the description or "Unknown key".
            M_snprintf(k, sizeof(k), "key_slot_%s", id);
            M_hash_dict_insert(info_dict(dev), k, M_str_isempty(desc) ? "Unknown key" : desc);
            if (M_str_eq(id, "4"))
                d->key_slot4 = 1;
            if (M_str_eq(id, "1"))
                d->key_slot1 = 1;
        }
        // This frees the array of matches; the nodes belong to the document in r, which is
        // released next.
        M_free(keys);
    }
    QX_epe_raw_response_clean(&r);
    return s;
}

status_t ranges_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "file/get", "path", "pinpad/files/CardRanges.xml", "card ranges request"));
}

// The content of the card ranges file is not kept. The answer still has to be taken in before the
// next request can use the exchange.
status_t ranges_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "card ranges"));
}

status_t wl_send(void *data, uint64_t *)
{
    return st(get1(dev_of(data), "file/get", "path", "pinpad/files/WhiteList.xml", "whitelist request"));
}

// Sorts a whitelist into "empty", "all ranges" or "custom". "all ranges" needs exactly 19 entries
// in which entry k runs from k zeros to k nines. No white_list element, or more than one, counts
// as "custom".
const char *whitelist_kind(M_xml_node_t *doc)
{
    size_t         n   = 0;
    M_xml_node_t **wls = M_xml_xpath(doc, "//white_list", 0, &n);
    const char    *out = "custom";
    if (n == 1) {
        size_t idx = 0;
        bool   all = true;
        for (size_t i = 0; i < M_xml_node_num_children(wls[0]); i++) {
            M_xml_node_t *c = M_xml_node_child(wls[0], i);
            if (M_xml_node_type(c) != M_XML_NODE_TYPE_ELEMENT)
                continue;
            const char *from = child_or_attr(c, "from");
            const char *to   = child_or_attr(c, "to");
            // The expected width grows with the position among element children; text nodes in
            // between do not count. The third entry must therefore run from "000" to "999".
            size_t      w    = idx + 1;
            bool ok = M_str_len(from) == w && M_str_len(to) == w;
            // ok guards the indexing: characters are read only after both lengths have matched w,
            // which is at least 1.
            for (size_t j = 0; ok && j < w; j++)
                ok = from[j] == '0' && to[j] == '9';
            all = all && ok;
            idx++;
        }
        if (idx == 0)
            out = "empty";
        else if (idx == 19 && all)
            out = "all ranges";
    }
    M_free(wls);
    return out;
}

// Classifies the whitelist whether it arrives as parsed XML or as raw bytes, which are parsed here
// first. Content that cannot be parsed is reported as "custom" and does not fail the open.
status_t wl_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev = dev_of(data);
    QX_epe_raw_response_t r   = QX_epe_receive_raw(dev, true, "receive whitelist");
    status_t              s   = st(r.result);
    if (s != NEXT) {
        QX_epe_raw_response_clean(&r);
        return s;
    }
    const char   *kind = "custom";
    if (r.content_type == QX_EPE_CONTENT_XML && r.body.xml != nullptr) {
        kind = whitelist_kind(r.body.xml);
    } else if (r.content_type == QX_EPE_CONTENT_BINARY && r.body.text != nullptr) {
        M_xml_node_t *doc = M_xml_read(reinterpret_cast<const char *>(M_parser_peek(r.body.text)),
                                       M_parser_len(r.body.text),
                                       M_XML_READER_IGNORE_COMMENTS | M_XML_READER_TAG_CASECMP, nullptr, nullptr,
                                       nullptr, nullptr);
        if (doc != nullptr)
            kind = whitelist_kind(doc);
        M_xml_node_destroy(doc);
    }
    M_hash_dict_insert(info_dict(dev), "p2pe_whitelist", kind);
    QX_epe_raw_response_clean(&r);
    return s;
}

// Depends on the apps mask from info_recv, so the device information step has to come before this
// one. Without the pinpad application the configuration is skipped and the open moves on to the
// next state.
bool pre_conf(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!(priv(dev)->apps & QX_EPE_APP_PINPAD)) {
        QX_dev_log(dev, QX_LOG_INFO, "Missing \"pinpad\" app, not reading EMV_CONF.XML");
        *status = NEXT;
        return false;
    }
    return true;
}

bool pre_read_conf(void *data, M_state_machine_status_t *, uint64_t *)
{
    // The file-reading machine takes no arguments; the path is handed to it through driver_store
    // before it starts.
    M_hash_multi_u64_insert_str(dev_of(data)->driver_store, QX_EPE_KEY_FILE_PATH, "pinpad/files/EMV_CONF.XML");
    return true;
}

// Extracts the load id from the configuration file just read. A file that cannot be turned into
// XML fails the open, while a readable file without an id does not.
status_t loadid(void *data, uint64_t *)
{
    QX_dev_t     *dev = dev_of(data);
    char          err[256];
    M_xml_node_t *doc = QX_epe_bin_to_xml(dev, err, sizeof(err));
    if (doc == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "failed to read config: %s", err);
        return ERROR;
    }
    const char    *id    = nullptr;
    size_t         n     = 0;
    M_xml_node_t **nodes = M_xml_xpath(doc, "//*", 0, &n);
    // The walk visits all elements and compares names without regard to case, which a plain XPath
    // name test would not do. It stops at the first loadid with text whose parent is a zorvane
    // element.
    for (size_t i = 0; i < n && id == nullptr; i++) {
        if (M_str_caseeq(M_xml_node_name(nodes[i]), "loadid") &&
            M_str_caseeq(M_xml_node_name(M_xml_node_parent(nodes[i])), "zorvane"))
            id = M_xml_xpath_text_first(nodes[i], "text()");
    }
    M_free(nodes);
    if (!M_str_isempty(id)) {
        M_hash_dict_insert(info_dict(dev), "loadid", id);
        QX_dev_log(dev, QX_LOG_INFO, "Retrieved loadid from device: %s", id);
    } else {
        // An id from an earlier open must not survive when the terminal no longer has one.
        M_hash_dict_remove(info_dict(dev), "loadid");
        QX_dev_log(dev, QX_LOG_INFO, "loadid not found on device");
    }
    // id points into the document, so the document is destroyed after the last use of id.
    M_xml_node_destroy(doc);
    return NEXT;
}

status_t line_len(void *data, uint64_t *)
{
    M_hash_dict_insert(info_dict(dev_of(data)), "line_len", "32");
    return NEXT;
}

// ---- opens of a terminal that connected in and after a reboot ----

bool pre_unknown(void *data, M_state_machine_status_t *, uint64_t *)
{
    // Forces the device information to be requested afresh, since pre_info would otherwise skip it
    // on a driver instance that had been opened before.
    priv(dev_of(data))->info_known = 0;
    return true;
}

// After a successful open the serial number is copied from the device info to the result, so the
// caller can tell which terminal connected. A status other than DONE is passed up untouched.
status_t post_ipclient(void *data, M_state_machine_status_t sub, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (sub != DONE)
        return sub;
    const char *sn = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
    if (!M_str_isempty(sn))
        M_hash_dict_insert(result_dict(dev), "serialnum", sn);
    return NEXT;
}

} // namespace
} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

// Builds the full open sequence. The order matters: the reset comes first, and the device
// information comes before the configuration step, whose pre-check reads the application mask. The
// nested machines number their states from 13 so that ids do not repeat among the machines
// assembled here.
M_state_machine_t *QX_epe_flow_open(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "open", k_flags);
    M_state_machine_t *reset = QX_epe_flow_reset();
    M_state_machine_t *info  = M_state_machine_create(0, "device info", k_flags);
    M_state_machine_insert_state(info, 13, 0, "requesting device info", info_send, nullptr, nullptr);
    M_state_machine_insert_state(info, 14, 0, "receiving device info", info_recv, nullptr, nullptr);
    M_state_machine_t *conf = M_state_machine_create(0, "read conf", k_flags);
    M_state_machine_t *rf   = QX_epe_flow_read_file();
    // Inserting a machine duplicates it, so conf gets both of its states before it is itself
    // inserted into m. The local machines can then be destroyed at the end.
    M_state_machine_insert_sub_state_machine(conf, 15, 0, "read file", rf, pre_read_conf, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(conf, 16, 0, "read device loadid", loadid, nullptr, nullptr);

    M_state_machine_insert_sub_state_machine(m, 1, 0, "cancel any prior txns", reset, pre_reset, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "get device info", info, pre_info, post_info, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "requesting date/time", date_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "receiving date/time", date_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "requesting key info", keys_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "receiving key info", keys_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "requesting card ranges", ranges_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "receiving card ranges", ranges_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 9, 0, "requesting whitelist", wl_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 10, 0, "receiving whitelist", wl_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 11, 0, "read file", conf, pre_conf, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 12, 0, "set recommended line length", line_len, nullptr, nullptr);
    M_state_machine_destroy(reset);
    M_state_machine_destroy(info);
    M_state_machine_destroy(rf);
    M_state_machine_destroy(conf);
    return m;
}

// Wraps the ordinary open for a terminal that connected in: pre_unknown forces a fresh device
// query and post_ipclient adds the serial number to the result.
M_state_machine_t *QX_epe_flow_open_ipclient(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "Open IP Client", k_flags);
    M_state_machine_t *open = QX_epe_flow_open();
    M_state_machine_insert_sub_state_machine(m, 17, 0, "open device", open, pre_unknown, post_ipclient, nullptr,
                                             nullptr);
    M_state_machine_destroy(open);
    return m;
}

// Opens with a fresh device query and then runs the load machine, which therefore works with the
// information read after the reboot.
M_state_machine_t *QX_epe_flow_open_reboot(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "load after reboot", k_flags);
    M_state_machine_t *open = QX_epe_flow_open();
    M_state_machine_t *load = QX_epe_flow_load();
    M_state_machine_insert_sub_state_machine(m, 17, 0, "open device", open, pre_unknown, nullptr, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 18, 0, "reload device", load, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(open);
    M_state_machine_destroy(load);
    return m;
}

} // extern "C"

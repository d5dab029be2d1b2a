// Leaf nodes of the terminal's EMV configuration XML ("tlvtree" documents):
// a zero-padded value as a "node" element with a "tag" attribute.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>
#include <quarnix/formats.h>

extern "C" {

// Builds one leaf element under the caller's parent: an amount is first reduced to whole
// hundredths, QX_dev_rba_format_zero then pads the text to width, and the element is created and
// tagged only after that succeeds. The two field functions fetch the value from the device's load
// data and end up here, so the amount and padding rules are kept in one place.
bool QX_dev_rba_add_xml_node(M_xml_node_t *parent, const char *value, const char *dflt, size_t width, const char *tag,
                             bool is_amount)
{
    if (parent == nullptr || M_str_isempty(tag))
        return false;
    char amount[32];
    // "12.50" becomes "1250" here; with value and dflt both empty the text is "0". dflt is cleared
    // because it has already been considered.
    if (is_amount) {
        const char *t = !M_str_isempty(value) ? value : !M_str_isempty(dflt) ? dflt : "0.00";
        M_snprintf(amount, sizeof(amount), "%lld", static_cast<long long>(M_atofi100(t)));
        value = amount;
        dflt  = nullptr;
    }
    char buf[32];
    if (!QX_dev_rba_format_zero(buf, value, dflt, width))
        return false;
    M_xml_node_t *n = M_xml_create_element_with_text("node", buf, 0, parent);
    if (n == nullptr)
        return false;
    return M_xml_node_insert_attribute(n, "tag", tag, 0, false);
}

bool QX_dev_rba_add_xml_node_field(QX_dev_t *dev, M_xml_node_t *parent, uint64_t field, const char *aid,
                                   const char *dflt, size_t width, const char *tag, bool is_amount, int iface)
{
    if (dev == nullptr)
        return false;
    const char *value = QX_load_get_emvfield(dev->load, aid, field, iface);
    return QX_dev_rba_add_xml_node(parent, value, dflt, width, tag, is_amount);
}

bool QX_dev_upp_add_xml_node_field(QX_dev_t *dev, M_xml_node_t *parent, uint64_t field, const char *aid,
                                   const char *dflt, size_t width, const char *tag, bool is_amount, int iface)
{
    return QX_dev_rba_add_xml_node_field(dev, parent, field, aid, dflt, width, tag, is_amount, iface);
}


} // extern "C"

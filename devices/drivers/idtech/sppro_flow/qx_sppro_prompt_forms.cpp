// The prompt table of the Spectrum Pro: seven digit-entry prompts, each in
// plain text and in three enciphered forms (256 bytes, sent as they are).
//
// The enciphered forms below are PLACEHOLDERS until the SmartPIN L100's own
// prompt material is supplied: each is the ASCII marker "ZVPH", the prompt
// index, the form number (0 English/German/Italian, 1 Spanish, 2 French) and
// filler. A PIN pad refuses them; replace this table with the material.
#include "devices/drivers/idtech/qx_sppro.h"

namespace {

struct prompt_form {
    char hex[513];
};

constexpr prompt_form make_form(unsigned prompt, unsigned form)
{
    prompt_form f{};
    const char  digits[] = "0123456789ABCDEF";
    const char  marker[] = "ZVPH";
    for (unsigned i = 0; i < 256; i++) {
        unsigned b = i < 4 ? static_cast<unsigned char>(marker[i]) : i == 4 ? prompt : i == 5 ? form : prompt * 3 + form + 1;
        f.hex[2 * i]     = digits[(b >> 4) & 0xF];
        f.hex[2 * i + 1] = digits[b & 0xF];
    }
    f.hex[512] = '\0';
    return f;
}

struct prompt_table_entry_t {
    const char *plain;
    prompt_form forms[3];
};

constexpr prompt_table_entry_t prompt_table[] = {
    {"INVOICE NUMBER", {make_form(0, 0), make_form(0, 1), make_form(0, 2)}},
    {"PHONE NUMBER", {make_form(1, 0), make_form(1, 1), make_form(1, 2)}},
    {"AMOUNT", {make_form(2, 0), make_form(2, 1), make_form(2, 2)}},
    {"TIP AMOUNT", {make_form(3, 0), make_form(3, 1), make_form(3, 2)}},
    {"TIP PERCENT", {make_form(4, 0), make_form(4, 1), make_form(4, 2)}},
    {"CASHBACK AMOUNT", {make_form(5, 0), make_form(5, 1), make_form(5, 2)}},
    {"ZIP CODE", {make_form(6, 0), make_form(6, 1), make_form(6, 2)}},
};

constexpr size_t k_num_prompts = sizeof(prompt_table) / sizeof(prompt_table[0]);

} // namespace

extern "C" {

const char *QX_spectrum_pro_prompt_to_string(size_t index)
{
    return index < k_num_prompts ? prompt_table[index].plain : nullptr;
}

const char *QX_spectrum_pro_prompt_to_enchex(size_t index, int lang)
{
    if (index >= k_num_prompts || lang < QX_LANG_ENGLISH || lang > QX_LANG_ITALIAN)
        return nullptr;
    size_t form = lang == QX_LANG_FRENCH ? 2 : lang == QX_LANG_SPANISH ? 1 : 0;
    return prompt_table[index].forms[form].hex;
}

} // extern "C"

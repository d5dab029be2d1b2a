// INI dialect settings: delimiters, quoting, padding, duplicate-key and
// multi-value handling, line ending and merge conflict rules.
#include "quarnix/formats/ini/m_ini_int.h"

extern "C" {

// Zeroed memory leaves the other fields at "off": no quote or escape character, no padding, no
// merge flags, no resolver, and a NULL line ending, for which the writer falls back to the element
// delimiter. Release the result with M_ini_settings_destroy(), which also frees the line ending.
M_ini_settings_t *M_ini_settings_create(void)
{
    M_ini_settings_t *info = static_cast<M_ini_settings_t *>(M_malloc_zero(sizeof(*info)));
    info->element_delim    = '\n';
    info->comment          = '#';
    info->kv_delim         = '=';
    // When a key repeats, the reader turns the earlier line into a comment and the later value
    // wins. The getter below falls back to the same mode for NULL settings, so the two have to
    // change together.
    info->dupkvs           = M_INI_DUPKVS_COMMENT_PREV;
    info->multivals        = M_INI_MULTIVALS_USE_LAST;
    return info;
}

void M_ini_settings_destroy(M_ini_settings_t *info)
{
    if (info == NULL)
        return;
    M_free(info->line_ending);
    M_free(info);
}

// Zero for NULL settings is the same value as for a character that is not set, so callers cannot
// tell the two apart.
unsigned char M_ini_settings_get_element_delim_char(const M_ini_settings_t *info)
{
    return info == NULL ? 0 : info->element_delim;
}

unsigned char M_ini_settings_get_quote_char(const M_ini_settings_t *info) { return info == NULL ? 0 : info->quote; }

unsigned char M_ini_settings_get_escape_char(const M_ini_settings_t *info)
{
    return info == NULL ? 0 : info->escape;
}

unsigned char M_ini_settings_get_comment_char(const M_ini_settings_t *info)
{
    return info == NULL ? 0 : info->comment;
}

unsigned char M_ini_settings_get_kv_delim_char(const M_ini_settings_t *info)
{
    return info == NULL ? 0 : info->kv_delim;
}

uint32_t M_ini_settings_get_padding(const M_ini_settings_t *info) { return info == NULL ? 0 : info->padding; }

M_ini_dupkvs_t M_ini_settings_reader_get_dupkvs_handling(const M_ini_settings_t *info)
{
    return info == NULL ? M_INI_DUPKVS_COMMENT_PREV : info->dupkvs;
}

M_ini_multivals_t M_ini_settings_writer_get_multivals_handling(const M_ini_settings_t *info)
{
    return info == NULL ? M_INI_MULTIVALS_USE_LAST : info->multivals;
}

// The string still belongs to the settings; setting another line ending or destroying the settings
// frees it.
const char *M_ini_settings_writer_get_line_ending(const M_ini_settings_t *info)
{
    return info == NULL ? NULL : info->line_ending;
}

uint32_t M_ini_settings_merger_get_conflict_flags(const M_ini_settings_t *info)
{
    return info == NULL ? 0 : info->merge_flags;
}

M_ini_merge_resolver_t M_ini_settings_merger_get_resolver(const M_ini_settings_t *info)
{
    return info == NULL ? NULL : info->resolver;
}

void M_ini_settings_set_element_delim_char(M_ini_settings_t *info, unsigned char val)
{
    if (info != NULL)
        info->element_delim = val;
}

void M_ini_settings_set_quote_char(M_ini_settings_t *info, unsigned char val)
{
    if (info != NULL)
        info->quote = val;
}

// An escape equal to the quote character selects doubled quotes: with both set to '"', the text
// "a""b" is read as a"b.
void M_ini_settings_set_escape_char(M_ini_settings_t *info, unsigned char val)
{
    if (info != NULL)
        info->escape = val;
}

// Zero switches comments off: the reader then recognises none, and the writer refuses to print an
// element that carries one.
void M_ini_settings_set_comment_char(M_ini_settings_t *info, unsigned char val)
{
    if (info != NULL)
        info->comment = val;
}

void M_ini_settings_set_kv_delim_char(M_ini_settings_t *info, unsigned char val)
{
    if (info != NULL)
        info->kv_delim = val;
}

void M_ini_settings_set_padding(M_ini_settings_t *info, uint32_t val)
{
    if (info != NULL)
        info->padding = val;
}

void M_ini_settings_reader_set_dupkvs_handling(M_ini_settings_t *info, M_ini_dupkvs_t val)
{
    if (info != NULL)
        info->dupkvs = val;
}

void M_ini_settings_writer_set_multivals_handling(M_ini_settings_t *info, M_ini_multivals_t val)
{
    if (info != NULL)
        info->multivals = val;
}

void M_ini_settings_writer_set_line_ending(M_ini_settings_t *info, const char *val)
{
    if (info == NULL)
        return;
    // Copying before freeing lets a caller pass in the string that the getter returned.
    char *copy = M_strdup(val);
    M_free(info->line_ending);
    info->line_ending = copy;
}

void M_ini_settings_merger_set_conflict_flags(M_ini_settings_t *info, uint32_t val)
{
    if (info != NULL)
        info->merge_flags = val;
}

void M_ini_settings_merger_set_resolver(M_ini_settings_t *info, M_ini_merge_resolver_t resolver)
{
    if (info != NULL)
        info->resolver = resolver;
}

} // extern "C"

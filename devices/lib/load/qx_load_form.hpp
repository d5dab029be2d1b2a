// The form a load-store value must have before a driver writes it into a
// configuration file that carries its text as it is (no entity encoding):
// shared by the drivers that build such files.
#ifndef ZORVANE_DEVICES_LIB_LOAD_QX_LOAD_FORM_HPP
#define ZORVANE_DEVICES_LIB_LOAD_QX_LOAD_FORM_HPP

namespace zorvane::load {

enum class value_form {
    hex,    // hex digits only
    digits, // decimal digits only
    amount, // digits with at most one decimal point, 1 to 15 digits in all
    flag,   // any text (read as a yes/no by the driver)
    text    // any text
};

// True when s (may be empty) reads as the form.
bool reads_as(value_form kind, const char *s);

} // namespace zorvane::load

#endif

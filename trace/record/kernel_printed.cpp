// The kernel recorder's decoder, its printing (kernel_decoder.h's
// Decoder::print): each event as its format prints it, or, for one whose
// format libtraceevent cannot read, its fields by name. Uses libtraceevent.
#include <string.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef SERVEUR_KERNEL_RECORDER
#include <event-parse.h>
#include <trace-seq.h>

#include "record/kernel_decoder.h"
#endif

namespace trace {
namespace kernel {

#ifdef SERVEUR_KERNEL_RECORDER

namespace reading {

namespace {

// Characters up to the first NUL of the `len` at `p`, in double quotes,
// those not printable (and the quote and the backslash) as "\xNN".
std::string quoted(const char* p, int len) {
    std::string out = "\"";
    if (p != nullptr && len > 0) {
        for (std::size_t i = 0; i < strnlen(p, static_cast<std::size_t>(len)); ++i) {
            const auto ch = static_cast<unsigned char>(p[i]);
            char esc[8];
            (void)std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' ? std::string(1, p[i]) : esc;
        }
    }
    return out + "\"";
}

// A number field, signed in decimal, else in hexadecimal; "" where it
// cannot be read.
std::string number(tep_format_field* x, const tep_record* r) {
    unsigned long long v = 0;
    if (tep_read_number_field(x, r->data, &v) != 0) return "";
    char num[32];
    (void)std::snprintf(num, sizeof num, (x->flags & TEP_FIELD_IS_SIGNED) != 0 ? "%lld" : "0x%llx",
                        static_cast<long long>(v));
    return num;
}

// An event's fields by name, for one whose print format libtraceevent
// cannot read (libtraceevent 1.7 knows no __print_dynamic_array): numbers
// as numbers, arrays of characters as their text up to the first NUL.
std::string fields_of(tep_event* e, tep_record* r) {
    tep_format_field** fields = tep_event_fields(e);
    if (fields == nullptr) return "";
    std::string out;
    for (tep_format_field** f = fields; *f != nullptr; ++f) {
        tep_format_field* x = *f;
        out += (out.empty() ? "" : " ") + std::string(x->name) + "=";
        if ((x->flags & TEP_FIELD_IS_STRING) != 0 || (x->flags & TEP_FIELD_IS_DYNAMIC) != 0) {
            int len = 0;
            const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, x->name, r, &len, 0));
            out += quoted(p, len);
        } else {
            out += number(x, r);
        }
    }
    std::free(static_cast<void*>(fields));
    return out;
}

}  // namespace

void Decoder::print(tep_handle* tep, tep_event* e, tep_record* r) {
    if ((e->flags & TEP_EVENT_FL_FAILED) != 0) {
        printed_ = fields_of(e, r);
        return;
    }
    trace_seq s;
    trace_seq_init(&s);
    tep_print_event(tep, &s, r, "%s", TEP_PRINT_INFO);
    trace_seq_terminate(&s);
    printed_ = s.buffer;
    trace_seq_destroy(&s);
}

}  // namespace reading

#endif

}  // namespace kernel
}  // namespace trace

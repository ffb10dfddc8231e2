// IDispatch over a table of members: names found case-insensitively, arguments coerced to
// each member's types with VariantChangeType, results and out-parameters written as scripts
// expect them. Members need not be declared in a type library to answer.
#ifndef OLE_DISPATCH_TABLE_H
#define OLE_DISPATCH_TABLE_H

#include <windows.h>
#include <oleauto.h>

#include <span>
#include <string>

namespace ole {

// The arguments of one call, coerced and in declaration order, and its result.
class DispatchArgs {
  public:
    DispatchArgs(VARIANT *coerced, VARIANT **out_targets, VARIANT *result)
        : args_(coerced), outs_(out_targets), result_(result)
    {
    }
    std::wstring text(int i) const { return args_[i].bstrVal ? std::wstring(args_[i].bstrVal, SysStringLen(args_[i].bstrVal)) : std::wstring(); }
    long number(int i) const { return args_[i].vt == VT_I2 ? args_[i].iVal : args_[i].lVal; }
    bool flag(int i) const { return args_[i].boolVal != VARIANT_FALSE; }
    double real(int i) const { return args_[i].dblVal; }

    void return_flag(bool value);
    void return_number(long value);
    void return_text(const std::wstring &value);
    void out_flag(int i, bool value);
    void out_number(int i, long value);

    // Ends the call with a script error (DISP_E_EXCEPTION) carrying `code` and `description`
    // instead of a result.
    void fail(HRESULT code, const std::wstring &description);
    bool failed() const { return failure_ != S_OK; }
    HRESULT failure() const { return failure_; }
    const std::wstring &failure_text() const { return failure_text_; }

  private:
    VARIANT *args_;
    VARIANT **outs_;
    VARIANT *result_;
    HRESULT failure_ = S_OK;
    std::wstring failure_text_;
};

// Signature letters: 's' string, 'l' long, 'h' short, 'b' script boolean, 'd' double;
// 'B' and 'L' a boolean and a long written back through a by-reference argument.
struct DispatchMember {
    const wchar_t *name;
    DISPID id;
    const char *parameters;
    char result;      // 0: none, else one letter as above
    bool property;    // get without arguments, put with one value of the result type
    void (*call)(void *object, DispatchArgs &args, bool put);
};

const DispatchMember *find_member(std::span<const DispatchMember> table, const wchar_t *name);
const DispatchMember *find_member(std::span<const DispatchMember> table, DISPID id);

HRESULT dispatch_ids_of_names(std::span<const DispatchMember> table, LPOLESTR *names, UINT count, DISPID *ids);
HRESULT dispatch_invoke(std::span<const DispatchMember> table, void *object, DISPID id, WORD flags,
                        DISPPARAMS *params, VARIANT *result, EXCEPINFO *exception, UINT *arg_error);

} // namespace ole

#endif

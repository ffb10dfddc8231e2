/*
 * Answers IDispatch calls from a table of DispatchMember entries. dispatch_ids_of_names turns a
 * name into a DISPID; dispatch_invoke finds the entry for a DISPID, checks the call flags and
 * argument count, converts the arguments by signature letter and runs the entry's callback. The
 * callback reads its arguments and sets a result, out values or a failure through DispatchArgs,
 * whose argument arrays last no longer than the call.
 */
#include "dispatch_table.h"

#include <cstring>
#include <vector>

namespace ole {

void DispatchArgs::return_flag(bool value)
{
    if (result_ == nullptr)
        return;
    // Clearing first frees a string left by an earlier return_text, so a callback may set its
    // result more than once.
    VariantClear(result_);
    result_->vt = VT_BOOL;
    result_->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void DispatchArgs::return_number(long value)
{
    if (result_ == nullptr)
        return;
    VariantClear(result_);
    result_->vt = VT_I4;
    result_->lVal = value;
}

void DispatchArgs::return_text(const std::wstring &value)
{
    if (result_ == nullptr)
        return;
    VariantClear(result_);
    result_->vt = VT_BSTR;
    result_->bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
}

void DispatchArgs::fail(HRESULT code, const std::wstring &description)
{
    // A success code becomes E_FAIL, because failed() compares with S_OK and would otherwise miss
    // the failure.
    failure_ = FAILED(code) ? code : E_FAIL;
    failure_text_ = description;
}

namespace {

// Writes through a by-reference argument: a typed reference or a script's VARIANT.
void write_out(VARIANT *target, VARTYPE type, long value)
{
    // The target is null for parameters whose letter is not 'B' or 'L'.
    if (target == nullptr)
        return;
    // A script's VARIANT takes on the type of the value, whatever it held before. The typed
    // references keep theirs, so a true flag is stored as 1 through a VT_I4 reference but as
    // VARIANT_TRUE, which is -1, through a VT_BOOL one.
    if (target->vt == (VT_BYREF | VT_VARIANT)) {
        VARIANT *inner = target->pvarVal;
        VariantClear(inner);
        inner->vt = type;
        if (type == VT_BOOL)
            inner->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        else
            inner->lVal = value;
    } else if (target->vt == (VT_BYREF | VT_BOOL)) {
        *target->pboolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (target->vt == (VT_BYREF | VT_I4)) {
        *target->plVal = value;
    } else if (target->vt == (VT_BYREF | VT_I2)) {
        *target->piVal = static_cast<SHORT>(value);
    }
}

VARTYPE type_of(char letter)
{
    switch (letter) {
    case 's': return VT_BSTR;
    case 'l': return VT_I4;
    case 'h': return VT_I2;
    case 'b': return VT_BOOL;
    case 'd': return VT_R8;
    default: return VT_EMPTY;
    }
}

bool is_out(char letter)
{
    return letter == 'B' || letter == 'L';
}

bool out_type_fits(const VARIANT &arg)
{
    // These types must match the branches in write_out; one accepted here without a branch there
    // would be dropped with no error.
    return arg.vt == (VT_BYREF | VT_VARIANT) || arg.vt == (VT_BYREF | VT_BOOL) || arg.vt == (VT_BYREF | VT_I4) ||
           arg.vt == (VT_BYREF | VT_I2);
}

} // namespace

void DispatchArgs::out_flag(int i, bool value)
{
    write_out(outs_[i], VT_BOOL, value ? 1 : 0);
}

void DispatchArgs::out_number(int i, long value)
{
    write_out(outs_[i], VT_I4, value);
}

const DispatchMember *find_member(std::span<const DispatchMember> table, const wchar_t *name)
{
    for (const auto &member : table) {
        if (lstrcmpiW(member.name, name) == 0)
            return &member;
    }
    return nullptr;
}

const DispatchMember *find_member(std::span<const DispatchMember> table, DISPID id)
{
    for (const auto &member : table) {
        if (member.id == id)
            return &member;
    }
    return nullptr;
}

HRESULT dispatch_ids_of_names(std::span<const DispatchMember> table, LPOLESTR *names, UINT count, DISPID *ids)
{
    if (names == nullptr || ids == nullptr || count == 0)
        return E_INVALIDARG;
    const DispatchMember *member = find_member(table, names[0]);
    ids[0] = member ? member->id : DISPID_UNKNOWN;
    for (UINT i = 1; i < count; ++i)
        ids[i] = DISPID_UNKNOWN; // parameter names are not known: arguments go by position
    // A known member asked for together with parameter names still gets its DISPID in ids[0],
    // though the call reports DISP_E_UNKNOWNNAME.
    return member && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT dispatch_invoke(std::span<const DispatchMember> table, void *object, DISPID id, WORD flags,
                        DISPPARAMS *params, VARIANT *result, EXCEPINFO *exception, UINT *arg_error)
{
    const DispatchMember *member = find_member(table, id);
    if (member == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    static DISPPARAMS no_params = {nullptr, nullptr, 0, 0};
    if (params == nullptr)
        params = &no_params;

    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    std::string signature = member->parameters;
    if (member->property) {
        // A put carries just the new value, so the result letter becomes the signature: a property
        // with result 'b' takes one boolean.
        if (put)
            signature = std::string(1, member->result);
        else if ((flags & DISPATCH_PROPERTYGET) == 0 && (flags & DISPATCH_METHOD) == 0)
            return DISP_E_MEMBERNOTFOUND;
    } else if (put || (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    const UINT named_allowed = put ? 1 : 0;
    if (params->cNamedArgs > named_allowed ||
        (params->cNamedArgs == 1 && params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
        return DISP_E_NONAMEDARGS;
    if (params->cArgs != signature.size())
        return DISP_E_BADPARAMCOUNT;

    const size_t count = signature.size();
    std::vector<VARIANT> coerced(count);
    std::vector<VARIANT *> outs(count, nullptr);
    HRESULT status = S_OK;
    for (size_t i = 0; i < count; ++i) {
        VariantInit(&coerced[i]);
        VARIANT &given = params->rgvarg[count - 1 - i]; // arguments arrive last first
        if (is_out(signature[i])) {
            if (!out_type_fits(given)) {
                status = DISP_E_TYPEMISMATCH;
            } else {
                // The slot points at the caller's own VARIANT, so what the callback writes reaches
                // the caller; coerced[i] stays empty.
                outs[i] = &given;
                continue;
            }
        } else {
            status = VariantChangeType(&coerced[i], &given, 0, type_of(signature[i]));
        }
        if (FAILED(status)) {
            // The reported index is a position in rgvarg, which runs backwards: a bad first
            // argument of three is reported as 2.
            if (arg_error)
                *arg_error = static_cast<UINT>(count - 1 - i);
            for (size_t j = 0; j <= i; ++j)
                VariantClear(&coerced[j]);
            return DISP_E_TYPEMISMATCH;
        }
    }
    VARIANT local_result;
    VariantInit(&local_result);
    // The local VARIANT gives the callback somewhere to write when the caller wants no result.
    DispatchArgs args(coerced.data(), outs.data(), result ? result : &local_result);
    // The caller's VARIANT may be uninitialised, so it is made empty before a return_ method calls
    // VariantClear on it.
    if (result)
        VariantInit(result);
    member->call(object, args, put);
    if ((put || args.failed()) && result)
        VariantClear(result); // a property put answers nothing, a failed call no result
    VariantClear(&local_result);
    for (auto &arg : coerced)
        VariantClear(&arg);
    if (args.failed()) {
        if (exception != nullptr) {
            *exception = EXCEPINFO{};
            exception->bstrSource = SysAllocString(L"VexaViewer");
            exception->bstrDescription = SysAllocString(args.failure_text().c_str());
            exception->scode = args.failure();
        }
        return DISP_E_EXCEPTION;
    }
    return S_OK;
}

} // namespace ole

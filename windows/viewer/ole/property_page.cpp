/*
 * Shows one dialog resource as a COM property page. The frame sets a site, activates the page
 * inside a parent window, then moves, shows and deactivates it. These calls share window_: null
 * means no dialog, and Show and Move then succeed without doing anything.
 */
#include "property_page.h"

namespace ole {

namespace {
INT_PTR CALLBACK page_dialog(HWND, UINT message, WPARAM, LPARAM)
{
    // TRUE on WM_INITDIALOG lets Windows set the first focus; zero leaves other messages to the
    // default dialog handling.
    return message == WM_INITDIALOG;
}
} // namespace

PropertyPage::~PropertyPage()
{
    Deactivate();
    if (site_)
        site_->Release();
}

HRESULT PropertyPage::QueryInterface(REFIID iid, void **out)
{
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyPage)) {
        *out = static_cast<IPropertyPage *>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG PropertyPage::Release()
{
    const ULONG left = refs_.release();
    if (left == 0)
        delete this;
    return left;
}

HRESULT PropertyPage::SetPageSite(IPropertyPageSite *site)
{
    // The new site is referenced before the old one is released, so setting the same site again
    // cannot drop its last reference. Null only clears.
    if (site)
        site->AddRef();
    if (site_)
        site_->Release();
    site_ = site;
    return S_OK;
}

HRESULT PropertyPage::Activate(HWND parent, LPCRECT rect, BOOL)
{
    // A repeated Activate keeps the existing dialog and just moves it.
    if (window_ == nullptr)
        window_ = CreateDialogParamW(module_instance(), MAKEINTRESOURCEW(dialog_), parent, page_dialog, 0);
    if (window_ == nullptr)
        return E_FAIL;
    if (rect)
        Move(rect);
    return S_OK;
}

HRESULT PropertyPage::Deactivate()
{
    if (window_) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
    return S_OK;
}

HRESULT PropertyPage::GetPageInfo(PROPPAGEINFO *info)
{
    if (info == nullptr)
        return E_POINTER;
    wchar_t title[128] = {};
    LoadStringW(module_instance(), title_, title, 128);
    // Counts the terminator: a four-letter title takes 10 bytes. The caller frees the copy with
    // CoTaskMemFree.
    const size_t bytes = (lstrlenW(title) + 1) * sizeof(wchar_t);
    info->cb = sizeof(*info);
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (info->pszTitle)
        CopyMemory(info->pszTitle, title, bytes);
    info->size = {250, 62};
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
}

HRESULT PropertyPage::Show(UINT command)
{
    if (window_)
        ShowWindow(window_, command);
    return S_OK;
}

HRESULT PropertyPage::Move(LPCRECT rect)
{
    if (window_ && rect)
        MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

} // namespace ole

// A property page object that shows one dialog resource and has nothing to apply.
#ifndef OLE_PROPERTY_PAGE_H
#define OLE_PROPERTY_PAGE_H

#include "ole_module.h"

#include <ocidl.h>

namespace ole {

// Base for a concrete page, which passes its two resource ids to the constructor; ClassFactory
// needs a default constructor, so the derived class has to supply one.
class PropertyPage : public IPropertyPage {
  public:
    // Both ids are looked up in module_instance() only when needed, so a wrong dialog id shows up
    // as E_FAIL from Activate.
    PropertyPage(UINT dialog, UINT title_string) : dialog_(dialog), title_(title_string) {}
    virtual ~PropertyPage();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite *site) override;
    HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT rect, BOOL) override;
    HRESULT STDMETHODCALLTYPE Deactivate() override;
    HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO *info) override;
    // The objects are ignored and no reference to them is kept, which fits a page with nothing to
    // edit.
    HRESULT STDMETHODCALLTYPE SetObjects(ULONG, IUnknown **) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Show(UINT command) override;
    HRESULT STDMETHODCALLTYPE Move(LPCRECT rect) override;
    // Never dirty, so the frame has no reason to enable Apply.
    HRESULT STDMETHODCALLTYPE IsPageDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Help(LPCOLESTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG *) override { return S_FALSE; }

  private:
    UINT dialog_, title_;
    RefCount refs_;
    IPropertyPageSite *site_ = nullptr;
    HWND window_ = nullptr;
};

} // namespace ole

#endif

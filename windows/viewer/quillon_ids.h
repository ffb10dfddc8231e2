// The control's identity: identifiers, names and resource numbers that pages, scripts and
// the registry know it by. They never change.
#ifndef QUILLON_IDS_H
#define QUILLON_IDS_H

#include <windows.h>

extern const GUID LIBID_QUILLONLib;
extern const CLSID CLSID_Quillon;
extern const IID DIID__DVexaViewer;
extern const IID DIID__DVexaViewerEvents;
extern const CLSID CLSID_QuillonPropPage;
extern const GUID CATID_SafeForScripting_Quillon;
extern const GUID CATID_SafeForInitializing_Quillon;

inline constexpr const wchar_t *kControlProgId = L"VEXAVIEWER.VexaViewerCtrl.1";
inline constexpr const wchar_t *kPageProgId = L"QUILLON.QuillonPropPage.1";
inline constexpr DWORD kControlMiscStatus = 0x20191;

#endif

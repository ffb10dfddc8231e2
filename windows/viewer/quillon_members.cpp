// The control's script interface: every member with its DISPID (its position in the table),
// argument and result types. Rows marked "map" answer by name and number only; the type
// library declares the others.
#include "quillon_ctrl.h"

#include "quillon_ids.h"

// Binds the names and numbers scripts use to CQuillonCtrl's methods. A call travels from a row of
// kMembers through a small template function, which turns the untyped object pointer back into the
// control and runs the chosen method on the caller's argument pack; the method leaves its answer
// in that same pack. Rows built on fixed never reach the control. kIdentity ties the table to the
// GUIDs, and identity() hands it out.
const GUID LIBID_QUILLONLib = {0x02166827, 0x60A1, 0x44F4, {0x92, 0xC1, 0x16, 0x2C, 0xE7, 0xC6, 0x8C, 0x7A}};
const CLSID CLSID_Quillon = {0x77E92666, 0x92A3, 0x4EFF, {0xA0, 0x4F, 0x8F, 0x19, 0x4E, 0x00, 0xE0, 0x50}};
// quillon_ids.h declares these constants extern, and that is what makes them visible to other
// source files. A const at namespace scope is otherwise private to its file, so the include must
// stay.
const IID DIID__DVexaViewer = {0x85A2107D, 0x5D42, 0x45DC, {0x91, 0x27, 0x28, 0x3E, 0xB6, 0xEF, 0xEF, 0x36}};
const IID DIID__DVexaViewerEvents = {0xF0EC42AD, 0x28A2, 0x40C3, {0xBD, 0xBC, 0x5B, 0xA4, 0x66, 0x59, 0x55, 0x4D}};
const CLSID CLSID_QuillonPropPage = {0x54619B8C, 0x38D0, 0x4A84, {0xA4, 0x69, 0x3C, 0x4B, 0xBE, 0x74, 0x9B, 0xCF}};
// This and the next value are the component categories Windows itself defines for scripting and
// initialisation. Containers look for exactly these values, so unlike the identifiers above they
// can't be regenerated.
const GUID CATID_SafeForScripting_Quillon = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const GUID CATID_SafeForInitializing_Quillon = {0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

namespace {

// The pointer must have started out as an ole::OleControl pointer. A void pointer may only be cast
// back to the type it came from, so the cast stops at the base class before stepping down to the
// control; going straight to CQuillonCtrl would break if the base did not sit at the start of the
// object.
CQuillonCtrl *control(void *object)
{
    return static_cast<CQuillonCtrl *>(static_cast<ole::OleControl *>(object));
}

// The method is a template argument, so each row gets its own plain function and the table needs
// no captured state. The unnamed bool tells a property write from a read and means nothing to a
// method.
template <void (CQuillonCtrl::*Member)(ole::DispatchArgs &)> void call(void *object, ole::DispatchArgs &args, bool)
{
    (control(object)->*Member)(args);
}

// Reads and writes of a property arrive at the same row, so put is passed on and the member must
// branch on it.
template <void (CQuillonCtrl::*Member)(ole::DispatchArgs &, bool)>
void property(void *object, ole::DispatchArgs &args, bool put)
{
    (control(object)->*Member)(args, put);
}

// Members that accept and ignore their arguments and answer a fixed value: they have no
// effect in this control (privacy masks, firmware upload, decoder install, titles...).
template <char Result, long Value> void fixed(void *, ole::DispatchArgs &args, bool)
{
    // Result has to repeat the result letter of the row that uses it: 'b' answers a flag, 'l' a
    // number. With 0 no branch is compiled and the result is left untouched, as the rows without a
    // result need.
    if constexpr (Result == 'b')
        args.return_flag(Value != 0);
    else if constexpr (Result == 'l')
        args.return_number(Value);
    else if constexpr (Result == 's')
        args.return_text(L"");
}

using C = CQuillonCtrl;

// The string lists the arguments in order and the next letter is the result. Methods read h and l
// with number(), s with text() and b with flag(), by position from 0. Row 16, setFilePath, has
// "hs" and 'b': the method takes number(0) as the type and text(1) as the folder, then answers
// with return_flag. The true column marks the two properties, which go through property instead of
// call. Callers may hold a number rather than a name, so add new members at the end and never
// renumber or reorder.
const ole::DispatchMember kMembers[] = {
    {L"EnableStreamBuffer", 1, "", 'b', true, property<&C::EnableStreamBuffer>},
    {L"StreamBufferTime", 2, "", 'l', true, property<&C::StreamBufferTime>},
    {L"play", 3, "", 'l', false, call<&C::play>},
    {L"connect", 4, "", 'l', false, call<&C::connect>},
    {L"startRecord", 5, "", 'l', false, call<&C::startRecord>},
    {L"stopRecord", 6, "", 'l', false, call<&C::stopRecord>},
    {L"setServerInfo", 7, "sll", 'b', false, call<&C::setServerInfo>},
    {L"setMediaURL", 8, "s", 'b', false, call<&C::setMediaURL>},
    {L"Login", 9, "ss", 'b', false, call<&C::Login>},
    {L"saveSnapshot", 10, "", 'b', false, call<&C::saveSnapshot>},
    {L"setFullScreen", 11, "", 'b', false, call<&C::setFullScreen>},
    {L"enableAudio", 12, "", 'b', false, call<&C::enableAudio>},
    {L"disableAudio", 13, "", 'b', false, call<&C::disableAudio>},
    {L"setVideoCodecType", 14, "h", 'b', false, fixed<'b', 1>},
    {L"setCurrentCH", 15, "l", 'b', false, fixed<'b', 1>},
    {L"setFilePath", 16, "hs", 'b', false, call<&C::setFilePath>},
    {L"stop", 17, "", 'b', false, call<&C::stop>},
    {L"setDigitalZoom", 18, "h", 'b', false, call<&C::setDigitalZoom>},
    {L"setLiveOSD", 19, "hhhhhhh", 'b', false, call<&C::setLiveOSD>},
    {L"saveLiveOSD", 20, "h", 'b', false, call<&C::saveLiveOSD>},
    {L"setAudio", 21, "sh", 'b', false, call<&C::setAudio>},
    {L"startMotionSetting", 22, "h", 'b', false, call<&C::startMotionSetting>},
    {L"setMotionRect", 23, "h", 'b', false, call<&C::setMotionRect>},
    {L"stopMotionSetting", 24, "h", 'b', false, call<&C::stopMotionSetting>},
    {L"getAudioVolume", 25, "", 'l', false, call<&C::getAudioVolume>},
    {L"setAudioVolume", 26, "l", 'b', false, call<&C::setAudioVolume>},
    {L"setStringTable", 27, "hs", 'b', false, call<&C::setStringTable>},
    {L"selectPath", 28, "", 's', false, call<&C::selectPath>},
    {L"getFilePath", 29, "h", 's', false, call<&C::getFilePath>},
    {L"setINIFileName", 30, "s", 0, false, call<&C::setINIFileName>},
    {L"setCameraName", 31, "sh", 'b', false, call<&C::setCameraName>},
    {L"setRTPType", 32, "h", 'b', false, call<&C::setRTPType>},
    {L"setMotionArea", 33, "h", 'b', false, fixed<'b', 1>},                     // map
    {L"getLiveOSD", 34, "hh", 'l', false, call<&C::getLiveOSD>},                // map
    {L"getCameraName", 35, "h", 's', false, call<&C::getCameraName>},           // map
    {L"getAudio", 36, "h", 's', false, call<&C::getAudio>},                     // map
    {L"uploadFirmwareImg", 37, "sl", 'l', false, fixed<'l', 0>},
    {L"resetConfig", 38, "", 'b', false, call<&C::resetConfig>},
    {L"startPrivacySetting", 39, "h", 'b', false, fixed<'b', 1>},               // map
    {L"stopPrivacySetting", 40, "h", 'b', false, fixed<'b', 1>},                // map
    {L"detecDecoder", 41, "", 'l', false, fixed<'l', 0>},
    {L"installDecoder", 42, "", 0, false, fixed<0, 0>},
    {L"enableMIC", 43, "", 'b', false, call<&C::enableMIC>},
    {L"disableMIC", 44, "", 'b', false, call<&C::disableMIC>},
    {L"setPrivacyRect", 45, "h", 'b', false, fixed<'b', 1>},
    {L"setLiveDecodePause", 46, "b", 'b', false, fixed<'b', 1>},
    {L"setTitleText", 47, "s", 'l', false, fixed<'l', 1>},
    {L"SetLiveOSDEx", 48, "bbbhhssh", 'b', false, call<&C::SetLiveOSDEx>},      // map
    {L"setTitleTextEx", 49, "ss", 'l', false, fixed<'l', 0>},
    {L"getRecFileNameParm", 50, "h", 's', false, call<&C::getRecFileNameParm>},
    {L"setRecFileNameParm", 51, "hs", 'b', false, call<&C::setRecFileNameParm>},
    {L"SetServerInfoCMS", 52, "sllllllsshsh", 'b', false, fixed<'b', 1>},
    {L"SetNetInfoCMS", 53, "sllllllsshshbhh", 'b', false, fixed<'b', 1>},
    {L"SetMulticastInfoCMS", 54, "sbll", 'b', false, call<&C::SetMulticastInfoCMS>},
    {L"setProtocol", 55, "s", 'l', false, call<&C::setProtocol>},
    {L"saveSnapshotJPG", 56, "", 'b', false, fixed<'b', 0>},
    {L"addMACFolderInPath", 57, "h", 'b', false, call<&C::addMACFolderInPath>},
    {L"startePT", 58, "hhhhhh", 'b', false, fixed<'b', 1>},
    {L"SetEventDisplay", 59, "b", 'b', false, call<&C::SetEventDisplay>},                   // map
    {L"setStreamBuffer", 60, "bl", 'l', false, call<&C::setStreamBuffer>},
    {L"getStreamBuffer", 61, "BL", 0, false, call<&C::getStreamBuffer>},
    {L"detectDecoderVMS", 62, "", 'l', false, fixed<'l', 0>},                   // map
    {L"getSnapshotFileName", 63, "h", 's', false, call<&C::getSnapshotFileName>},
    {L"setSnapshotFileName", 64, "hs", 'b', false, call<&C::setSnapshotFileName>},
    {L"SetRTSPStreamPort", 65, "l", 0, false, call<&C::SetRTSPStreamPort>},
    {L"setTitleTextEx2", 66, "ssll", 'l', false, fixed<'l', 0>},
    {L"SetLiveOSDEx2", 67, "bbbbbbhhssh", 'l', false, call<&C::SetLiveOSDEx2>},
    {L"SwitchFullScreen", 68, "", 0, false, call<&C::SwitchFullScreen>},
    {L"SetFPSMsgDrain", 69, "b", 'b', false, fixed<'b', 1>},
    {L"DigitalZoomRegionSet", 70, "dddd", 'b', false, fixed<'b', 1>},
    {L"disableVideo", 71, "", 0, false, call<&C::disableVideo>},                // map
    {L"setMicVolume", 72, "l", 'b', false, call<&C::setMicVolume>},             // map
    {L"getMicVolume", 73, "", 'l', false, call<&C::getMicVolume>},              // map
    {L"enableAutoDrawICON", 74, "", 0, false, fixed<0, 0>},                     // map
    {L"getStatusRecord", 75, "", 'l', false, call<&C::getStatusRecord>},        // map
    {L"getStatusMIC", 76, "", 'l', false, call<&C::getStatusMIC>},              // map
    {L"getStatusAudio", 77, "", 'l', false, call<&C::getStatusAudio>},          // map
    {L"SetClientMode", 78, "l", 0, false, call<&C::SetClientMode>},             // map
    {L"enableRClickMenu", 79, "", 0, false, call<&C::enableRClickMenu>},                       // map
    {L"disableRClickMenu", 80, "", 0, false, call<&C::disableRClickMenu>},                      // map
    {L"setRotateAngle", 81, "l", 0, false, call<&C::setRotateAngle>},                        // map
};
// Breaks the build when a row is added or dropped without changing the count. It does not notice
// two swapped rows or a mistyped number, so check that the last number still equals the count.
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == 81);

// Holds addresses of the constants above, not copies. All of them have static storage, so the
// pointers stay valid as long as the module is loaded.
const ole::ControlIdentity kIdentity = {
    .clsid = &CLSID_Quillon,
    .dispatch_iid = &DIID__DVexaViewer,
    .events_iid = &DIID__DVexaViewerEvents,
    .libid = &LIBID_QUILLONLib,
    .major = 1,
    .minor = 0,
    .property_page = &CLSID_QuillonPropPage,
    .misc_status = kControlMiscStatus,
    .window_class = L"QuillonCtrlWindow",
    .members = kMembers,
};

} // namespace

// Every embedding shares this one constant object, so nothing that differs between instances
// belongs in it.
const ole::ControlIdentity &CQuillonCtrl::identity()
{
    return kIdentity;
}

// The viewer control: one SDK handle per embedding, the script members, the settings file
// and the events, on the container's thread.
#ifndef QUILLON_CTRL_H
#define QUILLON_CTRL_H

#include "VexaSDK.h"
#include "ole/ole_control.h"
#include "viewer_settings.h"

#include <string>

// Posted to the control window by the SDK callbacks and the members; one event each.
inline constexpr UINT WM_VIEWER_NOTIFY = WM_USER + 10;

class CQuillonCtrl final : public ole::OleControl {
  public:
    CQuillonCtrl();
    ~CQuillonCtrl() override;

    static const ole::ControlIdentity &identity();

    // Script members (one per dispatch table row).
    void EnableStreamBuffer(ole::DispatchArgs &a, bool put);
    void StreamBufferTime(ole::DispatchArgs &a, bool put);
    void play(ole::DispatchArgs &a);
    void connect(ole::DispatchArgs &a);
    void setServerInfo(ole::DispatchArgs &a);
    void setMediaURL(ole::DispatchArgs &a);
    void Login(ole::DispatchArgs &a);
    void enableAudio(ole::DispatchArgs &a);
    void disableAudio(ole::DispatchArgs &a);
    void stop(ole::DispatchArgs &a);
    void setLiveOSD(ole::DispatchArgs &a);
    void saveLiveOSD(ole::DispatchArgs &a);
    void setAudio(ole::DispatchArgs &a);
    void getAudioVolume(ole::DispatchArgs &a);
    void setAudioVolume(ole::DispatchArgs &a);
    void setINIFileName(ole::DispatchArgs &a);
    void setCameraName(ole::DispatchArgs &a);
    void setRTPType(ole::DispatchArgs &a);
    void getLiveOSD(ole::DispatchArgs &a);
    void getCameraName(ole::DispatchArgs &a);
    void getAudio(ole::DispatchArgs &a);
    void resetConfig(ole::DispatchArgs &a);
    void SetLiveOSDEx(ole::DispatchArgs &a);
    void SetMulticastInfoCMS(ole::DispatchArgs &a);
    void setProtocol(ole::DispatchArgs &a);
    void addMACFolderInPath(ole::DispatchArgs &a);
    void setStreamBuffer(ole::DispatchArgs &a);
    void getStreamBuffer(ole::DispatchArgs &a);
    void SetRTSPStreamPort(ole::DispatchArgs &a);
    void SetLiveOSDEx2(ole::DispatchArgs &a);
    void disableVideo(ole::DispatchArgs &a);
    void setMicVolume(ole::DispatchArgs &a);
    void getMicVolume(ole::DispatchArgs &a);
    void getStatusRecord(ole::DispatchArgs &a);
    void getStatusMIC(ole::DispatchArgs &a);
    void getStatusAudio(ole::DispatchArgs &a);
    void SetClientMode(ole::DispatchArgs &a);
    void SetEventDisplay(ole::DispatchArgs &a);

    // Talk-back, zoom and motion rectangles (quillon_motion.cpp).
    void enableMIC(ole::DispatchArgs &a);
    void disableMIC(ole::DispatchArgs &a);
    void setDigitalZoom(ole::DispatchArgs &a);
    void setRotateAngle(ole::DispatchArgs &a);
    void startMotionSetting(ole::DispatchArgs &a);
    void setMotionRect(ole::DispatchArgs &a);
    void stopMotionSetting(ole::DispatchArgs &a);

    // Recording, snapshots and the user's folders (quillon_record.cpp).
    void startRecord(ole::DispatchArgs &a);
    void stopRecord(ole::DispatchArgs &a);
    void saveSnapshot(ole::DispatchArgs &a);
    void setFilePath(ole::DispatchArgs &a);
    void getFilePath(ole::DispatchArgs &a);
    void selectPath(ole::DispatchArgs &a);
    void setRecFileNameParm(ole::DispatchArgs &a);
    void getRecFileNameParm(ole::DispatchArgs &a);
    void setSnapshotFileName(ole::DispatchArgs &a);
    void getSnapshotFileName(ole::DispatchArgs &a);

    // The window: full screen, menu and captions (quillon_window.cpp).
    void setFullScreen(ole::DispatchArgs &a);
    void SwitchFullScreen(ole::DispatchArgs &a);
    void enableRClickMenu(ole::DispatchArgs &a);
    void disableRClickMenu(ole::DispatchArgs &a);
    void setStringTable(ole::DispatchArgs &a);

    // The container moves the control: ignored while it covers the monitor.
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG message) override;

    // The SDK's callbacks: they only record and post, never fire.
    static void VEXASDK_CALL SdkStatusCallback(int code, void *user);
    static void VEXASDK_CALL SdkRecordCallback(int kind, const void *data, void *user);

  protected:
    void on_create() override;
    void on_close(DWORD save_option) override;
    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam, bool &handled) override;
    void on_draw(HDC dc, const RECT &area) override;
    std::span<const ole::PersistedFlag> persisted_flags() const override;
    BOOL *persisted_value(size_t index) override;

  private:
    void post_notify(WPARAM code, LPARAM value);
    void fire_notification(WPARAM code, LPARAM value);
    void run_connect();
    bool sdk_alive() const { return m_bHandleAlive; }
    void select_channel(int channel);
    void send_osd(const SDK_OSDInfo &osd);

    // Settings file (viewer_ini_file.cpp).
    // ERROR_SUCCESS, or the system error that kept the settings file from being created.
    DWORD load_settings();
    bool ini_in_use() const;
    std::wstring default_folder(bool &documents_found);
    DWORD write_defaults(const std::wstring &folder);
    std::wstring settings_file_failure() const;
    void fail_settings_load(ole::DispatchArgs &a, DWORD error);
    void read_paths();
    void write_paths();
    void read_cam();
    void write_cam();
    void set_in_memory_defaults(const std::wstring &folder, bool documents_found);

    static unsigned __stdcall watch_thread(void *control);
    void watch_recording();
    void stop_from_watch(int code);
    std::wstring watched_folder();
    void set_watched_folder(const std::wstring &folder);

    // The camera's web server (viewer_cgi_get.cpp).
    std::wstring CgiGet(const std::wstring &path);
    void run_play();

    // Folders (quillon_record.cpp).
    bool folder_usable(const std::wstring &folder);
    void create_folder_tree(const std::wstring &path);
    bool free_space_above(const std::wstring &folder, unsigned long long threshold_mib);

    // Window handling (quillon_window.cpp).
    bool on_window_message(UINT message, WPARAM wparam, LPARAM lparam);
    bool toggle_full_screen();
    void leave_full_screen(bool fire);
    void show_context_menu();
    void on_focus_assist();
    void paint_caption(const std::wstring &text);
    void mouse_down(int x, int y);
    void mouse_move(int x, int y);
    void mouse_up();
    bool check_menu_key(const MSG &message);
    std::wstring module_version();
    bool mouse_fractions(int x, int y, double &fx, double &fy);

  public:
    // Fields, in the order the control has always kept them.
    SDK_HANDLE m_hSdk = 0;
    SDK_NetworkInfo m_netInfo{};
    BOOL m_bSwitching = 0;
    BOOL m_bFullScreen = 0;
    HWND m_hOldParent = nullptr;
    RECT m_rcOldPos{};
    std::wstring m_strCaption;
    BOOL m_bPlayCalled = 0;
    BOOL m_bVideoShown = 0;
    int m_nAudioVolume = 100;
    int m_nMicVolume = 100;
    BOOL m_bAudioProp = TRUE;
    int m_nAudioStatus = 0, m_nMicStatus = 0;
    volatile LONG m_nRecStatus = 0; // written by the SDK's record callback on its thread
    int m_nDeviceType = 0;
    std::wstring m_strServer, m_strMediaURL, m_strUser, m_strPassword, m_strCameraName;
    int m_nWebPort = 80;
    int m_nRtspPort = 554;
    wchar_t m_szIniPath[1024] = {};
    BOOL m_bLoadIni = FALSE;
    viewer::ViewerIniPaths m_paths{};
    viewer::ViewerIniCam m_cam{};
    POINT m_ptLast{};
    int m_nMotionState = 0;
    int m_nMotionChannel = 0;
    BOOL m_bDragging = 0;
    SDK_MDSetting m_mdSetting{};
    std::wstring *m_pCaptions = nullptr;
    int m_nRtpType = 0;
    int m_nZoomIndex = 0;
    POINT m_ptRClick{};
    BOOL m_bRecordAudio = 0;
    BOOL m_bNotClientMode = 0;
    struct {
        std::wstring address;
        int use, video_port, audio_port;
    } m_multicast{};
    BOOL m_bAddMacFolder = 0;
    std::wstring m_strIniName;
    HANDLE m_hWatchThread = nullptr;
    HANDLE m_hQuitEvent = nullptr, m_hRecordEvent = nullptr;
    DWORD m_dwLastFolderCheck = 0;
    BOOL m_bRClickMenu = 0;
    BOOL m_bFocusAssist = 0;
    SDK_FocusArea m_focusRect{};
    std::wstring m_strVersion;

  private:
    SRWLOCK m_watchLock = SRWLOCK_INIT;
    std::wstring m_strWatchedFolder; // the video folder the record watch tests
    bool m_bHandleAlive = false; // false once OnClose deleted the handle
    volatile HWND m_hNotifyWindow = nullptr; // where the callbacks post, while the window lives
    bool m_bComInitialised = false;
    bool m_bSocketsStarted = false;
};

#endif

/*
 * Shows one live stream in a list of windows and plays its sound. The live thread decodes each
 * frame into one shared picture, then has the renderer of each ready, displayed window draw it;
 * between pictures, changes of the link state bring up captions instead. Application calls edit
 * the same list and settings under windowsLock_. A window's ready flag tells whether its renderer
 * is set up and may be drawn with.
 */
#include "live_windows.h"

#include "sdk_log.h"
#include "snapshot_bmp.h"
#include "view_rules.h"

#include <mmsystem.h>

#include <cstring>
#include <cwchar>

CProcLive::CProcLive(CallbackTable &callbacks, LiveEnv env) : LiveView(callbacks, std::move(env))
{
    timeBeginPeriod(1);
    picture_.codec = SDK_CODEC_NO_VIDEO;
    sound_.codec = SDK_CODEC_NO_AUDIO;
    osd_.fontHeight = 16;
    osd_.textColour = 255;
    osd_.backColour = 0x808000;
    std::strcpy(osd_.fontFace, "Arial");
    osd_.reserved2 = 10;
    osd_.reserved3 = 5;
    // Started last, because the thread calls this class's virtual steps, and those use the fields
    // set above.
    Loop().Start();
}

CProcLive::~CProcLive()
{
    Loop().Join(); // the thread released the renderers as it ended
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    for (auto &window : windows_)
        window->draw.Exit();
    windows_.clear();
    timeEndPeriod(1);
}

// The renderers are set up and draw on this thread, so they are released on it before it
// ends: a graphics library may tie what it made for them to the thread that made it (a
// window of its own ends with its thread), and their surfaces must not outlive that.
void CProcLive::ThreadEnding()
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    for (auto &window : windows_) {
        window->draw.Exit();
        window->ready = 0;
    }
}

LiveWindow *CProcLive::Find(HWND hwnd)
{
    for (auto &window : windows_)
        if (window->hwnd == hwnd)
            return window.get();
    return nullptr;
}

// A handle already in the list is left as it is. A new entry has ready at 0, so the next video
// frame sets up its renderer.
void CProcLive::AddWindow(HWND hwnd)
{
    {
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);
        if (Find(hwnd) != nullptr)
            return;
        auto window = std::make_unique<LiveWindow>();
        window->hwnd = hwnd;
        window->draw.rotation = rotation_.load();
        windows_.push_back(std::move(window));
    }
    Repaint(hwnd, false);
}

bool CProcLive::DeleteWindow(HWND hwnd)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    for (auto at = windows_.begin(); at != windows_.end(); ++at)
        if ((*at)->hwnd == hwnd) {
            (*at)->draw.Exit();
            windows_.erase(at);
            break;
        }
    return windows_.empty();
}

void CProcLive::SetWindowDisplay(HWND hwnd, int on)
{
    {
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);
        if (LiveWindow *window = Find(hwnd))
            window->display = on;
    }
    Repaint(hwnd, false);
}

void CProcLive::DrawDC(HDC dc, HWND hwnd, int enable)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    LiveWindow *window = Find(hwnd);
    if (window != nullptr && window->draw.renderer != nullptr)
        window->draw.renderer->DrawDC(dc, enable);
}

// The turn is kept in context_, which goes with each DrawFrame, and in each window's draw, and is
// passed at once to renderers that exist. The lock keeps a frame from being drawn halfway through.
void CProcLive::SetRotation(int quarterTurns)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    LiveView::SetRotation(quarterTurns);
    context_.rotation = quarterTurns;
    for (auto &window : windows_) {
        window->draw.rotation = quarterTurns;
        if (window->draw.renderer != nullptr)
            window->draw.renderer->SetRotate(quarterTurns);
    }
}

// The caller must pass an index from 0 to 2. The wide_ flag covers all three captions: after
// SetTextW(1, ...), a call of SetText(0, ...) turns caption 1 back to its narrow text as well.
void CProcLive::SetText(int which, const char *text)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    std::snprintf(texts_[which], kTextChars, "%s", text != nullptr ? text : ""); // 255 characters at most
    wide_ = false;
}

void CProcLive::SetTextW(int which, const wchar_t *text)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    // The cap leaves room for the terminator: a text of 300 characters gives a length of 255, and
    // the terminator goes to index 255, the last element. Null gives an empty caption.
    std::size_t length = text != nullptr ? wcsnlen(text, kTextChars - 1) : 0;
    std::wmemcpy(textsW_[which], text != nullptr ? text : L"", length);
    textsW_[which][length] = L'\0';
    wide_ = true;
}

void CProcLive::Placeholder(LiveWindow &window, bool repaint)
{
    int which = -1;
    switch (choose_placeholder(Loop().link.load(), repaint, window.ready != 0, ClientMode())) {
    case Placeholder::Nothing:
        return;
    case Placeholder::RendererRepaint:
        window.draw.renderer->Repaint();
        return;
    case Placeholder::Blank:
        window.draw.DrawString("", window.hwnd);
        return;
    case Placeholder::NoVideo:
        which = 0;
        break;
    case Placeholder::Connecting:
        which = 1;
        break;
    case Placeholder::ConnectedFail:
        window.draw.Exit(); // the next picture sets the renderer up again
        window.ready = 0;
        which = 2;
        break;
    }
    if (wide_)
        window.draw.DrawStringW(textsW_[which], window.hwnd);
    else
        window.draw.DrawString(texts_[which], window.hwnd);
}

// Only tries the lock, so the caller is not held up while the live thread sets up renderers or
// draws; the repaint is dropped instead. With all set, hwnd is ignored.
void CProcLive::Repaint(HWND hwnd, bool all)
{
    std::unique_lock<std::recursive_mutex> hold(windowsLock_, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    for (auto &window : windows_)
        if ((all || window->hwnd == hwnd) && window->display)
            Placeholder(*window, true);
}

// Draws captions when the link state differs from the one last drawn. If the lock is missed,
// drawnLink stays as it was and the next idle step tries again. The value stored is the one read
// at the start, so a change during the drawing is noticed next time.
void CProcLive::IdleStep()
{
    int link = Loop().link.load();
    if (link == Loop().drawnLink.load())
        return;
    std::unique_lock<std::recursive_mutex> hold(windowsLock_, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    bool drew = false;
    for (auto &window : windows_)
        if (window->display) {
            Placeholder(*window, false);
            drew = true;
        }
    if (drew && choose_placeholder(link, false, true, ClientMode()) != Placeholder::Nothing)
        Loop().drawnLink.store(link);
}

void CProcLive::VideoStep(const SDK_FrameInfo &frame)
{
    if (frame.codec != picture_.codec) {
        if (!videoDecoder_)
            videoDecoder_ = std::make_unique<CTransDecoder>();
        picture_.codec = frame.codec;
    }
    std::optional<std::uint64_t> bytes = picture_bytes(frame.video.width, frame.video.height);
    if (!bytes) {
        sdk_log(2, "CProcLive: picture %dx%d refused", frame.video.width, frame.video.height);
        return;
    }
    if (pictureBuffer_.size() < *bytes + 16)
        pictureBuffer_.resize(*bytes + 16);
    picture_.pBuf = pictureBuffer_.data();
    picture_.lLen = static_cast<std::int32_t>(pictureBuffer_.size());
    bool resized = false;
    if (frame.video.width != picture_.video.width || frame.video.height != picture_.video.height) {
        picture_.video.width = frame.video.width;
        picture_.video.height = frame.video.height;
        resized = true;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);
        for (auto &window : windows_) {
            if (window->ready && !resized)
                continue;
            // Cleared before Init, so that a failed set-up keeps the window out of the drawing and
            // is tried again at the next frame.
            window->ready = 0;
            if (window->draw.Init(window->hwnd, frame.video.width, frame.video.height, ClientMode()) == 0)
                continue;
            window->ready = 1;
            CIDraw *renderer = window->draw.renderer;
            // The renderer only borrows the decoder, which videoDecoder_ owns and keeps through
            // codec changes. Text settings and zoom are handed over again after every set-up.
            renderer->decoder = videoDecoder_.get();
            renderer->SetOSD(osd_);
            if (window->zoomRect[2] != 0 && window->zoomRect[3] != 0)
                renderer->ZoomDrag(window->zoomRect[0], window->zoomRect[1], window->zoomRect[2], window->zoomRect[3]);
            if (osdOn_)
                renderer->StartOSD();
            else
                renderer->StopOSD();
            renderer->GetSurface(&picture_.surface);
        }
    }
    SDK_FrameInfo source = frame;
    // Decoding runs outside the window lock, so application calls need not wait for it. When it
    // yields no picture, TakeSnapshot is not reached and the request waits for a later frame.
    if (videoDecoder_->Decode(&source, &picture_) == 0)
        return;
    AnalysisStep();
    std::string path;
    if (TakeSnapshot(path))
        WriteSnapshot(path, frame.video.width, frame.video.height);
    context_.frameBytes = frame.lLen;
    // The list may have changed since the set-up above: a window added in between still has ready
    // at 0 and is passed over until the next frame.
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    for (auto &window : windows_)
        if (window->display && window->ready)
            window->draw.renderer->DrawFrame(&picture_, &context_);
}

void CProcLive::WriteSnapshot(const std::string &path, int width, int height)
{
    std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (snapshotBuffer_.size() < bytes)
        snapshotBuffer_.resize(bytes);
    if (videoDecoder_->Convert(snapshotBuffer_.data(), kConvertBgra, kConvertSnapshot) == 0)
        return;
    write_bmp_snapshot(path.c_str(), snapshotBuffer_.data(), width, shown_height(height));
}

// A codec change is handled before the audio switch is looked at, so the decoder is there when
// sound is turned on in mid-stream. While it is off, frames are not decoded.
void CProcLive::AudioStep(const SDK_FrameInfo &frame)
{
    if (soundBuffer_.size() < kMaxAudioSize + 16)
        soundBuffer_.resize(kMaxAudioSize + 16);
    if (frame.codec != sound_.codec) {
        if (!audioDecoder_)
            audioDecoder_ = std::make_unique<CTransDecoder>();
        OpenSound(frame.audio);
        sound_.codec = frame.codec;
    }
    if (Loop().audioOn.load() == 0)
        return;
    sound_.pBuf = soundBuffer_.data();
    sound_.lLen = kMaxAudioSize;
    SDK_FrameInfo source = frame;
    if (audioDecoder_->Decode(&source, &sound_) != 0)
        PlaySound();
}

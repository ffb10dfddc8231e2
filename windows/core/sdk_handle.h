// The object behind one SDK handle. For now it holds the callback table; the workers of
// a camera stream join it as they are built.
#pragma once

#include "callback_table.h"

class CVexaSDK_Handle {
public:
    CallbackTable &Callbacks() { return callbacks_; }

    void SetCallback(int type, void *function, void *user) { callbacks_.Set(type, function, user); }
    void ResetCallback(int type) { callbacks_.Reset(type); }
    void ResetAllCallback() { callbacks_.ResetAll(); }

private:
    CallbackTable callbacks_;
};

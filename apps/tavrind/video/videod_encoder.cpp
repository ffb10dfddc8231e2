// Until the encoder framework is built, no stream request is accepted.
#include "videod_encoder.h"

int Videod_Encoder_Register_Codecs() { return 0; }
int Videod_Encoder_Add_Client(ViewArea *, InitOpt *, int) { return -1; }
int Videod_Encoder_Total_Clients() { return 0; }
void Videod_Encoder_End_All() {}

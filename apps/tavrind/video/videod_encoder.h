// The encoder framework: codec registry, view areas, encoder profiles and their clients.
#pragma once

struct InitOpt;
struct ViewArea {
    int capture_width, capture_height;
};

// Registers the product's codecs ("H264", then "JPEG").
int Videod_Encoder_Register_Codecs();
// Hands a stream connection to the matching encoder profile of the view area. 0 or -1.
int Videod_Encoder_Add_Client(ViewArea *area, InitOpt *opt, int silent);
// Sum of the client counts of all view areas.
int Videod_Encoder_Total_Clients();
// Tells every encoder profile to end and waits for their threads.
void Videod_Encoder_End_All();

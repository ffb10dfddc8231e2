// The stream server's protocols and sources, registered by the stream thread before any
// other stream thread exists. Only this top module knows them all.
#pragma once

// "RTSP", then "HTTP".
void Protocol_Register_All();
// "stream", "avi", "mp4".
void Source_Register_All();

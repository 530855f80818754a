/* Names of the executable's resources, shared by the resource script and the C++ code, which
   takes a name as text: RES_NAME(RES_APPICON) is "APPICON". */
#pragma once

#define RES_APPICON APPICON /* icon group: 16 x 16 and 32 x 32, each in 16 and 256 colours */
#define RES_PWRLOGO PWRLOGO /* the logo beside the Extract button: 72 x 26, 8 bits per pixel */
#define RES_MANIFEST 1      /* the process's application manifest */

#define RES_NAME(name) RES_NAME_TEXT(name)
#define RES_NAME_TEXT(name) #name

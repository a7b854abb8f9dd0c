#pragma once

#include <QIcon>
#include <QImage>

namespace velofold {

enum class ToolPicture { Open, SaveBig, SaveSpc, SaveAmp, SaveEff };

// The background the tool pictures are drawn on (red 236, green 233, blue 216).
inline constexpr QRgb kPictureBackground = 0xffece9d8;

// A 32 x 32 tool-button picture on kPictureBackground: a yellow folder with a green arrow for Open, a blue disk
// with a red letter at its top right for the saves (B, S, A, e).
QImage drawToolPicture(ToolPicture picture);

// The picture as the button shows it: every pixel of the bottom-left pixel's colour is transparent.
QImage transparentPicture(const QImage& picture);

// The window icon: a grey hammer on a raised grey tile, in the 16 colours of the standard palette.
QImage drawApplicationIcon(int size);
QIcon applicationIcon();

} // namespace velofold

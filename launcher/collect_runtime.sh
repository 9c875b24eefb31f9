#!/usr/bin/env bash
# collect_runtime.sh VIEWER OUT_DIR HOST_LIST: gathers the portable book's runtime
# into OUT_DIR from this machine's real files: the viewer, QtWebEngineProcess, the
# Qt plugins the viewer loads, the engine's resources and locales, and every
# library they need that a Linux desktop cannot be counted on to have. What every
# desktop has (the list below, the one single-file Linux bundles leave to the host)
# stays out; HOST_LIST receives the names of those libraries the runtime needs.
set -euo pipefail
VIEWER="$1"; OUT="$2"; HOST_LIST="$3"

query() { qtpaths6 --query "$1" 2>/dev/null || qmake6 -query "$1"; }
QT_PLUGINS="$(query QT_INSTALL_PLUGINS)"
QT_LIBEXECS="$(query QT_INSTALL_LIBEXECS)"
QT_DATA="$(query QT_INSTALL_DATA)"
QT_TRANSLATIONS="$(query QT_INSTALL_TRANSLATIONS)"

# Left to the host: glibc and its loader, libstdc++/libgcc_s, zlib, X11 and the
# xcb protocol libraries, GL/EGL/GLX/GBM/DRM, fontconfig, freetype, harfbuzz,
# fribidi, glib/gio/gobject, expat, ALSA. Their own dependencies are the host's
# business too, so the walk below does not follow them. The xcb utility libraries
# (icccm, image, keysyms, render-util, util, cursor) are not on every desktop and
# go into the runtime.
is_host_library() {
  case "$1" in
    ld-linux*|libc.so*|libm.so*|libdl.so*|librt.so*|libpthread.so*|libresolv.so*|libutil.so*|\
    libanl.so*|libnsl.so*|libmvec.so*|libBrokenLocale.so*|libthread_db.so*) return 0 ;;
    libstdc++.so*|libgcc_s.so*|libz.so*) return 0 ;;
    libxcb-icccm.so*|libxcb-image.so*|libxcb-keysyms.so*|libxcb-render-util.so*|libxcb-util.so*|libxcb-cursor.so*) return 1 ;;
    libX*.so*|libxcb*.so*|libxshmfence.so*) return 0 ;;
    libGL.so*|libEGL.so*|libGLX.so*|libGLdispatch.so*|libOpenGL.so*|libGLESv2.so*|libgbm.so*|libdrm.so*|libglapi.so*) return 0 ;;
    libfontconfig.so*|libfreetype.so*|libharfbuzz.so*|libfribidi.so*) return 0 ;;
    libglib-2.0.so*|libgio-2.0.so*|libgobject-2.0.so*|libgmodule-2.0.so*|libgthread-2.0.so*) return 0 ;;
    libexpat.so*|libasound.so*) return 0 ;;
  esac
  return 1
}

rm -rf "$OUT"
mkdir -p "$OUT/lib" "$OUT/libexec" "$OUT/plugins" "$OUT/resources" "$OUT/translations/qtwebengine_locales"

# The viewer without its debugging sections; everything else as the system has it.
strip -o "$OUT/book-viewer" "$VIEWER"
cp "$QT_LIBEXECS/QtWebEngineProcess" "$OUT/libexec/"
for dir in platforms xcbglintegrations imageformats iconengines printsupport platforminputcontexts; do
  [ -d "$QT_PLUGINS/$dir" ] || continue
  mkdir -p "$OUT/plugins/$dir"
  for plugin in "$QT_PLUGINS/$dir"/*.so; do
    # Of the platforms only the desktop's and the two without a screen.
    case "$dir/$(basename "$plugin")" in
      platforms/libqxcb.so|platforms/libqoffscreen.so|platforms/libqminimal.so|[!p]*|printsupport/*|platforminputcontexts/*)
        cp "$plugin" "$OUT/plugins/$dir/" ;;
    esac
  done
done
cp -r "$QT_DATA/resources/." "$OUT/resources/"
cp -r "$QT_TRANSLATIONS/qtwebengine_locales/." "$OUT/translations/qtwebengine_locales/"
for conf in "$OUT/qt.conf" "$OUT/libexec/qt.conf"; do
  prefix=.; [ "$conf" = "$OUT/qt.conf" ] || prefix=..
  cat > "$conf" <<CONF
[Paths]
Prefix = $prefix
Libraries = lib
Plugins = plugins
Data = .
LibraryExecutables = libexec
Translations = translations
CONF
done

# The libraries: from every program and plugin in the runtime, each needed library
# that is not the host's, by the path this machine's loader resolves it to, and
# then what that one needs in turn.
declare -A seen=() host=()
queue=()
while IFS= read -r -d '' elf; do queue+=("$elf"); done < <(find "$OUT" -type f \( -name '*.so*' -o -perm -u+x \) -print0)
# NSS loads its modules itself, from its own folder.
NSS_DIR=""
while [ ${#queue[@]} -gt 0 ]; do
  elf="${queue[0]}"; queue=("${queue[@]:1}")
  [ "$(head -c 4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  declare -A where=()
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] && [ -f "$path" ] && where["$name"]="$path"
  done < <(ldd "$elf" 2>/dev/null || true)
  for need in $(objdump -p "$elf" | awk '/NEEDED/ {print $2}'); do
    if is_host_library "$need"; then host["$need"]=1; continue; fi
    [ -n "${seen[$need]:-}" ] && continue
    path="${where[$need]:-}"
    [ -n "$path" ] || { echo "collect_runtime: $elf needs $need, which this machine does not have" >&2; exit 1; }
    seen["$need"]=1
    cp -L "$path" "$OUT/lib/$need"
    queue+=("$OUT/lib/$need")
    if [ "$need" = libnss3.so ] && [ -d "$(dirname "$(readlink -f "$path")")/nss" ]; then
      NSS_DIR="$(dirname "$(readlink -f "$path")")/nss"
      mkdir -p "$OUT/lib/nss"
      for module in "$NSS_DIR"/*.so; do cp -L "$module" "$OUT/lib/nss/"; queue+=("$OUT/lib/nss/$(basename "$module")"); done
    fi
  done
  unset where
done
chmod -R u+w,go-w "$OUT"
printf '%s\n' "${!host[@]}" | sort > "$HOST_LIST"
echo "runtime: $(find "$OUT" -type f | wc -l) files, $(du -sb "$OUT" | cut -f1) bytes; host libraries: $(wc -l < "$HOST_LIST")"

#!/usr/bin/env bash
# collect_runtime.sh VIEWER OUT_DIR HOST_LIBRARIES OUT_HOST_LIST: gathers the portable
# book's runtime into OUT_DIR from this machine's real files: the viewer,
# QtWebEngineProcess, the Qt plugins the viewer loads, the engine's resources and
# locales, and every library they need that a reader's desktop does not provide.
#
# HOST_LIBRARIES (launcher/host-libraries.txt) is what the desktop provides; of it,
# the libraries the runtime needs go to OUT_DIR/host-libraries.txt (the launcher
# checks them before it unpacks anything) and to OUT_HOST_LIST. Besides, the runtime
# carries
#   lib/c, lib/cxx     this machine's C and C++ runtime (loader, libc and the rest of
#                      glibc; libstdc++, libgcc_s), for hosts whose own are older than
#                      c-runtime.txt says the runtime needs;
#   lib/fallback/NAME/ libraries whose host copy wins where the host has one that
#                      defines what fallback-needs.txt lists (see is_fallback);
# and the two programs get an interpreter field with room for a long path (the
# launcher writes the runtime's own "ld" link into it) and RUNPATHs relative to
# $ORIGIN, so the runtime's libraries are found wherever the cache is.
set -euo pipefail
VIEWER="$1"; OUT="$2"; HOST_LIBRARIES="$3"; HOST_LIST="$4"

query() { qtpaths6 --query "$1" 2>/dev/null || qmake6 -query "$1"; }
QT_PLUGINS="$(query QT_INSTALL_PLUGINS)"
QT_LIBEXECS="$(query QT_INSTALL_LIBEXECS)"
QT_DATA="$(query QT_INSTALL_DATA)"
QT_TRANSLATIONS="$(query QT_INSTALL_TRANSLATIONS)"
# Room for the interpreter the launcher writes: the runtime's folder and "/ld".
INTERPRETER_ROOM=2048

declare -A host_name=()
while IFS=$'\t' read -r soname debian fedora; do
  case "$soname" in ''|'#'*) continue ;; esac
  host_name["$soname"]="$debian"$'\t'"$fedora"
done < "$HOST_LIBRARIES"

# The C and C++ runtime: carried, and the host's used where it is new enough.
is_c_runtime() {
  case "$1" in
    ld-linux*|libc.so*|libm.so*|libdl.so*|librt.so*|libpthread.so*|libresolv.so*|libutil.so*|\
    libanl.so*|libnsl.so*|libmvec.so*|libBrokenLocale.so*|libthread_db.so*|libc_malloc_debug.so*) return 0 ;;
  esac
  return 1
}
is_cxx_runtime() { case "$1" in libstdc++.so*|libgcc_s.so*) return 0 ;; esac; return 1; }
# Carried, but the host's copy wins where it has one that defines every version and
# symbol the runtime takes from it (fallback-needs.txt): the GL dispatch libraries
# beyond the host part (they dispatch to the host's own GL vendor library); what the
# host's GL drivers load beside the runtime (zlib, zstd, expat, libxml2 through LLVM,
# the X11/xcb parts only some drivers load), so that one process never holds a copy
# older than the host's driver was built against; and the libraries that read the
# host's own configuration and talk to its services (fontconfig, CUPS, Kerberos).
is_fallback() {
  case "$1" in
    libOpenGL.so*|libGLESv2.so*|libGLESv1_CM.so*) return 0 ;;
    libz.so.1|libzstd.so.1|libexpat.so.1|libxml2.so.2|libXfixes.so.3|libXdamage.so.1|libxcb-randr.so.0) return 0 ;;
    libfontconfig.so.1|libcups.so.2|libgssapi_krb5.so.2) return 0 ;;
  esac
  return 1
}

rm -rf "$OUT"
mkdir -p "$OUT/lib/c" "$OUT/lib/cxx" "$OUT/lib/fallback" "$OUT/plugins" "$OUT/resources" \
  "$OUT/translations/qtwebengine_locales"

# The viewer without its debugging sections; everything else as the system has it.
# QtWebEngineProcess stands beside the viewer, so one $ORIGIN and one qt.conf serve both.
strip -o "$OUT/book-viewer" "$VIEWER"
cp "$QT_LIBEXECS/QtWebEngineProcess" "$OUT/"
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
# The developer tools' resources: the viewer never opens the tools.
cp -r "$QT_DATA/resources/." "$OUT/resources/"
rm -f "$OUT/resources/qtwebengine_devtools_resources.pak"
cp -r "$QT_TRANSLATIONS/qtwebengine_locales/." "$OUT/translations/qtwebengine_locales/"
cat > "$OUT/qt.conf" <<CONF
[Paths]
Prefix = .
Libraries = lib
Plugins = plugins
Data = .
LibraryExecutables = .
Translations = translations
CONF

# The libraries: from every program and plugin in the runtime, each needed library
# the host does not provide, by the path this machine's loader resolves it to, and
# then what that one needs in turn. The host's libraries' own needs are the host's.
declare -A seen=() host=() c_needed=() cxx_needed=()
queue=()
while IFS= read -r -d '' elf; do queue+=("$elf"); done < <(find "$OUT" -type f \( -name '*.so*' -o -perm -u+x \) -print0)
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }
while [ ${#queue[@]} -gt 0 ]; do
  elf="${queue[0]}"; queue=("${queue[@]:1}")
  is_elf "$elf" || continue
  declare -A where=()
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] && [ -f "$path" ] && where["$name"]="$path"
  done < <(ldd "$elf" 2>/dev/null || true)
  for need in $(objdump -p "$elf" | awk '/NEEDED/ {print $2}'); do
    [ -n "${seen[$need]:-}" ] && continue
    if is_c_runtime "$need"; then c_needed["$need"]=1; continue; fi
    if is_cxx_runtime "$need"; then cxx_needed["$need"]=1; continue; fi
    if [ -n "${host_name[$need]:-}" ]; then host["$need"]=1; continue; fi
    path="${where[$need]:-}"
    [ -n "$path" ] || { echo "collect_runtime: $elf needs $need, which this machine does not have" >&2; exit 1; }
    seen["$need"]=1
    target="$OUT/lib/$need"
    if is_fallback "$need"; then mkdir -p "$OUT/lib/fallback/$need"; target="$OUT/lib/fallback/$need/$need"; fi
    cp -L "$path" "$target"
    queue+=("$target")
    if [ "$need" = libnss3.so ] && [ -d "$(dirname "$(readlink -f "$path")")/nss" ]; then
      nss_dir="$(dirname "$(readlink -f "$path")")/nss"
      mkdir -p "$OUT/lib/nss"
      for module in "$nss_dir"/*.so; do cp -L "$module" "$OUT/lib/nss/"; queue+=("$OUT/lib/nss/$(basename "$module")"); done
    fi
  done
  unset where
done

# The C runtime whole, as glibc ships it (its parts load each other), and the C++ one.
loader="$(patchelf --print-interpreter "$OUT/book-viewer")"
libc="$(ldd "$OUT/book-viewer" | awk '$1 == "libc.so.6" { print $3 }')"
for file in "$(dirname "$libc")"/*.so*; do
  name="$(basename "$file")"
  case "$name" in *.so.[0-9]*) ;; *) continue ;; esac
  [ "$(objdump -p "$file" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')" = "$name" ] || continue
  if is_c_runtime "$name" && [ "$name" != libnsl.so.2 ]; then cp -L "$file" "$OUT/lib/c/$name"; fi
done
cp -L "$(readlink -f "$loader")" "$OUT/lib/c/$(basename "$loader")"
for name in libstdc++.so.6 libgcc_s.so.1; do
  cp -L "$(ldd "$OUT/book-viewer" | awk -v n="$name" '$1 == n { print $3 }')" "$OUT/lib/cxx/$name"
done

# The versions of the C and C++ runtime the runtime's files need (the launcher reads
# the host's own version definitions against them), and the interpreter a host has.
{
  printf 'interpreter\t%s\n' "$loader"
  find "$OUT" -type f -not -path "$OUT/lib/c/*" -print0 | while IFS= read -r -d '' elf; do
    is_elf "$elf" || continue
    objdump -p "$elf" 2>/dev/null | awk '
      /^Version References:/ { refs = 1; next }
      refs && /required from/ { from = $3; sub(":$", "", from); next }
      refs && NF == 4 && $4 ~ /^(GLIBC|GLIBCXX|CXXABI|GCC)_/ { printf "%s\t%s\n", from, $4 }
      refs && NF == 0 { refs = 0 }'
  done | sort -u
} > "$OUT/c-runtime.txt"

# Where the launcher's "ld" link and the runtime's libraries are found.
for program in book-viewer QtWebEngineProcess; do
  patchelf --set-interpreter "/$(printf '%*s' $((INTERPRETER_ROOM - 2)) '' | tr ' ' x)" \
           --set-rpath '$ORIGIN/lib' "$OUT/$program"
done
find "$OUT/lib" -maxdepth 1 -type f -print0 | xargs -0 -r -n 1 -P "$(nproc)" patchelf --set-rpath '$ORIGIN'
[ -d "$OUT/lib/nss" ] && find "$OUT/lib/nss" -type f -print0 | xargs -0 -r -n 1 patchelf --set-rpath '$ORIGIN/..'
find "$OUT/plugins" -type f -name '*.so' -print0 | xargs -0 -r -n 1 -P "$(nproc)" patchelf --set-rpath '$ORIGIN/../../lib'
find "$OUT/lib/fallback" -type f -print0 | xargs -0 -r -n 1 patchelf --set-rpath '$ORIGIN/../..'

# What the runtime takes from each fallback: the versions its files require of it
# and the symbols they import that the carried copy defines. The launcher uses the
# host's copy only where it defines all of them.
for dir in "$OUT"/lib/fallback/*/; do
  name="$(basename "$dir")"
  carried="$dir$name"
  nm -D --defined-only "$carried" 2>/dev/null | awk '{ sub("@.*", "", $NF); print $NF }' | sort -u > "$OUT/.defined"
  find "$OUT" -type f -not -path "$carried" -print0 | while IFS= read -r -d '' elf; do
    is_elf "$elf" || continue
    objdump -p "$elf" 2>/dev/null | awk -v n="$name" '$1 == "NEEDED" && $2 == n { found = 1 } END { exit !found }' || continue
    objdump -p "$elf" 2>/dev/null | awk -v n="$name:" '
      /^Version References:/ { refs = 1; next }
      refs && /required from/ { from = $3; next }
      refs && NF == 4 && from == n { printf "version\t%s\n", $4 }
      refs && NF == 0 { refs = 0 }'
    nm -D --undefined-only "$elf" 2>/dev/null | awk '{ sub("@.*", "", $NF); print $NF }' | sort -u |
      comm -12 - "$OUT/.defined" | sed 's/^/symbol\t/'
  done | sort -u | sed "s/^/$name\t/"
done > "$OUT/fallback-needs.txt"
rm -f "$OUT/.defined"

chmod -R u+w,go-w "$OUT"
for soname in "${!host[@]}"; do printf '%s\t%s\n' "$soname" "${host_name[$soname]}"; done | sort > "$OUT/host-libraries.txt"
cp "$OUT/host-libraries.txt" "$HOST_LIST"
echo "runtime: $(find "$OUT" -type f | wc -l) files, $(du -sb "$OUT" | cut -f1) bytes; host libraries: $(wc -l < "$HOST_LIST")"

#!/usr/bin/env bash
# derive_host_libraries.sh ROOT...: prints the host part of the portable runtime as
# launcher/host-libraries.txt records it (roots made by tests/e2e/desktop_root.sh,
# one per Debian suite a reader may have), kept only when all the roots have it,
# one line each:
#   soname<TAB>Debian package<TAB>Fedora package
# The host part is only what must be the machine's own, because a distribution's
# next release renames and drops everything else:
#   - the C and C++ runtime (the runtime carries its own for older hosts);
#   - the GL dispatch libraries (GL, GLX, EGL, GLdispatch, gbm), which load the
#     host's own vendor libraries and drivers;
#   - the X11 and xcb client libraries those vendor libraries and drivers load
#     themselves: they talk to the display for the driver, and one copy of each
#     must serve both the driver and Qt in a process. X11 and xcb have kept their
#     sonames for decades; a newer host's driver needs the newer copy.
# The Debian package is the one that holds the library in the first root; the Fedora
# name comes from the table below (a package missing there stops the script, so a
# new library cannot slip in without one; "-" where Fedora has no such package).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 ROOT..." >&2; exit 2; }

# Debian package -> Fedora package, for every package that holds a library in the
# roots. Debian 13 renamed some packages with a "t64" ending; the older name stays
# the one to ask for (apt takes it for the new one).
declare -A FEDORA=(
  [libc6]=glibc [libstdc++6]=libstdc++ [libgcc-s1]=libgcc [zlib1g]=zlib-ng-compat
  [libgtk-3-0]=gtk3 [libgdk-pixbuf-2.0-0]=gdk-pixbuf2 [libglib2.0-0]=glib2 [libcairo2]=cairo
  [libcairo-gobject2]=cairo-gobject [libpango-1.0-0]=pango [libpangocairo-1.0-0]=pango [libpangoft2-1.0-0]=pango
  [libharfbuzz0b]=harfbuzz [libfontconfig1]=fontconfig [libfreetype6]=freetype [libfribidi0]=fribidi
  [libatk1.0-0]=atk [libatk-bridge2.0-0]=at-spi2-atk [libatspi2.0-0]=at-spi2-core [libepoxy0]=libepoxy
  [libx11-6]=libX11 [libx11-xcb1]=libX11-xcb [libxau6]=libXau [libxdmcp6]=libXdmcp [libxext6]=libXext
  [libxrender1]=libXrender [libxi6]=libXi [libxfixes3]=libXfixes [libxcursor1]=libXcursor
  [libxdamage1]=libXdamage [libxcomposite1]=libXcomposite [libxrandr2]=libXrandr [libxinerama1]=libXinerama
  [libxxf86vm1]=libXxf86vm [libxshmfence1]=libxshmfence [libxcb1]=libxcb [libxcb-render0]=libxcb
  [libxcb-shm0]=libxcb [libxcb-dri2-0]=libxcb [libxcb-dri3-0]=libxcb [libxcb-glx0]=libxcb [libxcb-present0]=libxcb
  [libxcb-sync1]=libxcb [libxcb-xfixes0]=libxcb [libxcb-randr0]=libxcb [libxkbcommon0]=libxkbcommon
  [libwayland-client0]=libwayland-client [libwayland-cursor0]=libwayland-cursor [libwayland-egl1]=libwayland-egl
  [libwayland-server0]=libwayland-server [libgl1]=libglvnd-glx [libglx0]=libglvnd-glx [libegl1]=libglvnd-egl
  [libglvnd0]=libglvnd [libgles2]=libglvnd-gles [libglapi-mesa]=mesa-libglapi [libgl1-mesa-dri]=mesa-dri-drivers
  [libglx-mesa0]=mesa-libGL [libegl-mesa0]=mesa-libEGL [libgbm1]=mesa-libgbm [libdrm2]=libdrm
  [libdrm-amdgpu1]=libdrm [libdrm-intel1]=libdrm [libdrm-nouveau2]=libdrm [libdrm-radeon1]=libdrm
  [libpixman-1-0]=pixman [libpng16-16]=libpng [libjpeg62-turbo]=libjpeg-turbo [libtiff5]=libtiff [libtiff6]=libtiff
  [libwebp6]=libwebp [libwebp7]=libwebp [libdeflate0]=libdeflate [libjbig0]=jbigkit-libs [liblerc4]=libLerc
  [libexpat1]=expat [libffi7]=libffi [libffi8]=libffi [libpcre3]=pcre [libpcre2-8-0]=pcre2 [libmount1]=libmount
  [libblkid1]=libblkid [libuuid1]=libuuid [libselinux1]=libselinux [libdbus-1-3]=dbus-libs [libsystemd0]=systemd-libs
  [libzstd1]=libzstd [liblzma5]=xz-libs [liblz4-1]=lz4-libs [libbz2-1.0]=bzip2-libs [libbrotli1]=brotli
  [libgcrypt20]=libgcrypt [libgpg-error0]=libgpg-error [libcap2]=libcap [libacl1]=libacl [libattr1]=libattr
  [libcom-err2]=libcom_err [libcrypt1]=libxcrypt [libdb5.3]=libdb [libgmp10]=gmp [libhogweed6]=nettle
  [libnettle8]=nettle [libhogweed6t64]=nettle [libnettle8t64]=nettle [libidn2-0]=libidn2 [libp11-kit0]=p11-kit
  [libtasn1-6]=libtasn1 [libunistring2]=libunistring [libunistring5]=libunistring [libgnutls30]=gnutls
  [libgnutls30t64]=gnutls [libsemanage2]=libsemanage [libsemanage1]=libsemanage [libsepol1]=libsepol [libsepol2]=libsepol
  [libaudit1]=audit-libs [libcap-ng0]=libcap-ng [libpam0g]=pam-libs [libtinfo6]=ncurses-libs [libncursesw6]=ncurses-libs
  [libsmartcols1]=util-linux-core [libext2fs2]=e2fsprogs-libs [libss2]=libss [libudev1]=systemd-libs
  [libmd0]=libmd [libxxhash0]=xxhash-libs [libdebconfclient0]=- [libseccomp2]=libseccomp [libelf1]=elfutils-libelf
  [libsensors5]=lm_sensors-libs [libllvm11]=llvm-libs [libllvm15]=llvm-libs [libllvm19]=llvm-libs [libz3-4]=z3-libs
  [libedit2]=libedit [libbsd0]=libbsd [libtinfo5]=ncurses-compat-libs [libxml2]=libxml2 [libicu67]=libicu
  [libicu72]=libicu [libicu76]=libicu [libthai0]=libthai [libdatrie1]=libthai [libgraphite2-3]=graphite2
  [libcolord2]=colord-libs [liblcms2-2]=lcms2 [libcups2]=cups-libs [libavahi-client3]=avahi-libs
  [libavahi-common3]=avahi-libs [libgssapi-krb5-2]=krb5-libs [libkrb5-3]=krb5-libs [libk5crypto3]=krb5-libs
  [libkrb5support0]=krb5-libs [libkeyutils1]=keyutils-libs [libssl1.1]=openssl-libs [libssl3]=openssl-libs
  [libgudev-1.0-0]=libgudev [libcloudproviders0]=libcloudproviders [libtracker-sparql-3.0-0]=tracker
  [libsqlite3-0]=sqlite-libs [libjson-glib-1.0-0]=json-glib [libstemmer0d]=libstemmer [libsoup2.4-1]=libsoup
  [libsoup-3.0-0]=libsoup3 [libpsl5]=libpsl [libsharpyuv0]=libwebp [libxkbcommon-x11-0]=libxkbcommon-x11
  [libvulkan1]=vulkan-loader [libdrm-common]=libdrm [librsvg2-2]=librsvg2 [libgomp1]=libgomp [libnuma1]=numactl-libs
  [libpciaccess0]=libpciaccess [libxcb-xkb1]=libxcb [libhwy1]=highway [libjxl0.7]=libjxl [libglib2.0-0t64]=glib2
  [libgtk-3-0t64]=gtk3 [libatk1.0-0t64]=atk [libatk-bridge2.0-0t64]=at-spi2-atk [libatspi2.0-0t64]=at-spi2-core
  [libcups2t64]=cups-libs [libssl3t64]=openssl-libs [libpng16-16t64]=libpng [libelf1t64]=elfutils-libelf
  [libsystemd-shared]=systemd [libapt-pkg6.0]=- [libapt-pkg6.0t64]=- [libapt-pkg7.0]=- [libsqlite3-0t64]=sqlite-libs
  [libudev1t64]=systemd-libs [libsystemd0t64]=systemd-libs [libpam0t64]=pam-libs [libaudit1t64]=audit-libs
  [apt]=- [libapparmor1]=- [libdconf1]=dconf [libxml2-16]=libxml2 [libzstd1t64]=libzstd [libcrypt1t64]=libxcrypt [libz3-4t64]=z3-libs [libgdk-pixbuf-2.0-0t64]=gdk-pixbuf2
)

# soname -> package for one root, from its loader's cache and dpkg's file lists
# (the paths as each package names them, /lib or /usr/lib alike).
libraries_of() {
  local root="$1"
  chroot "$root" /sbin/ldconfig -p | awk 'NR > 1 && /x86-64/ { print $1, $NF }' |
  while read -r soname path; do
    printf '%s %s %s\n' "$soname" "$(readlink -f "$root$path" | sed "s|^$root||")" "$path"
  done |
  awk -v lists="$root/var/lib/dpkg/info" '
    FNR == 1 && FILENAME != "-" { package = FILENAME; sub(".*/", "", package); sub("[.]list$", "", package); sub(":.*", "", package) }
    FILENAME == "-" { want[NR] = $0; next }
    { owner[$0] = package; sub("^/usr", "", $0); owner[$0] = package }
    END {
      for (i in want) {
        split(want[i], f, " ")
        p = ""
        for (k = 2; k <= 3 && p == ""; k++) { q = f[k]; sub("^/usr", "", q); p = owner[q] }
        if (p == "") { print "derive_host_libraries: no package holds " f[3] > "/dev/stderr"; exit 1 }
        printf "%s\t%s\n", f[1], p
      }
    }' - "$root"/var/lib/dpkg/info/*.list | sort -u
}

# The packages whose libraries are GL dispatch, and the packages of the vendor
# libraries and drivers whose X11/xcb needs are display parts.
DISPATCH_PACKAGES="libc6 libstdc++6 libgcc-s1 libgl1 libglx0 libegl1 libglvnd0 libgbm1 libgles2 libopengl0"
DRIVER_PACKAGES="libglx-mesa0 libegl-mesa0 libgl1-mesa-dri libgbm1"

# The X11/xcb sonames the root's GL vendor libraries and drivers load, directly or
# through each other.
display_libraries() {
  local root="$1" package files
  declare -A where=()
  while read -r soname path; do where["$soname"]="$path"; done < <(chroot "$root" /sbin/ldconfig -p | awk 'NR > 1 && /x86-64/ { print $1, $NF }')
  files=()
  for package in $DRIVER_PACKAGES; do
    for list in "$root/var/lib/dpkg/info/$package.list" "$root/var/lib/dpkg/info/$package:amd64.list"; do
      [ -f "$list" ] || continue
      while read -r f; do [[ "$f" == *.so* ]] && [ -f "$root$f" ] && files+=("$root$f"); done < "$list"
    done
  done
  declare -A seen=()
  while [ ${#files[@]} -gt 0 ]; do
    f="${files[0]}"; files=("${files[@]:1}")
    for need in $(objdump -p "$f" 2>/dev/null | awk '/NEEDED/ { print $2 }'); do
      [ -n "${seen[$need]:-}" ] && continue
      seen["$need"]=1
      case "$need" in libX*|libxcb*|libxshmfence*) echo "$need" ;; esac
      [ -n "${where[$need]:-}" ] && files+=("$root${where[$need]}")
    done
  done | sort -u
}

# host_part ROOT: the lines of libraries_of ROOT that belong to the host part.
host_part() {
  local root="$1"
  local display
  display="$(display_libraries "$root")"
  libraries_of "$root" | while IFS=$'\t' read -r soname package; do
    if [[ " $DISPATCH_PACKAGES " == *" ${package%t64} "* ]] || grep -qxF "$soname" <<<"$display"; then
      printf '%s\t%s\n' "$soname" "$package"
    fi
  done
}

first="$(host_part "$1")"
common="$(cut -f1 <<<"$first")"
shift
for root in "$@"; do
  common="$(comm -12 <(sort -u <<<"$common") <(host_part "$root" | cut -f1 | sort -u))"
done
kept="$(while IFS=$'\t' read -r soname package; do
  grep -qxF "$soname" <<<"$common" && printf '%s\t%s\n' "$soname" "${package%t64}"
done <<<"$first")"
unnamed="$(cut -f2 <<<"$kept" | sort -u | while read -r package; do [ -n "${FEDORA[$package]:-}" ] || echo "$package"; done)"
[ -z "$unnamed" ] || { echo "derive_host_libraries: no Fedora name for:" $unnamed >&2; exit 1; }
while IFS=$'\t' read -r soname package; do
  printf '%s\t%s\t%s\n' "$soname" "$package" "${FEDORA[$package]}"
done <<<"$kept" | sort -u

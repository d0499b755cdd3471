# bash completion for chromav                              -*- shell-script -*-
# Installed as share/bash-completion/completions/chromav, where bash-completion loads it the first
# time chromav's arguments are completed.

# The output formats in their precedence, lowest first (of several given, the last one here
# wins): option letter and the extension of the file it writes. Kept in step with the format
# table, as is the list of extensions read (tests/completion_test.cpp compares them).
_chromav_formats=(j:jpg g:gif r:raw s:ras t:tif a:tga i:lbm p:pcx m:pic)
_chromav_read_extensions='gif|jpg|tif|raw|tga|lbm|ras|im|im1|im8|im3|pcx|pic'

# Every option as it is completed, beside its line of description.
_chromav_options=(
    '-a' 'convert to TARGA file'
    '-g' 'convert to GIF file'
    '-i' 'convert to ILBM file'
    '-j' 'convert to JPEG file (quality -j1 to -j99, default 32)'
    '-m' 'convert to Macintosh PICT file'
    '-p' 'convert to PCX file'
    '-r' 'convert to KVX Raw file'
    '-s' 'convert to Sun raster file'
    '-t' 'convert to TIFF file (-t1, the default: LZW; -t0: none)'
    '-8' 'write a palette file (up to 8 bits)'
    '-24' 'write a true colour file'
    '-c' 'palette size, 1 to 256 (-c16 or -c 16)'
    '-d' 'do not dither'
    '-o' 'replace an existing output file'
    '-u' 'use the uniform palette of 252 colours'
    '-x' 'print the name, size and number of colours'
    '-v' 'show the image'
    '-v640' 'show it on an 8514/A screen 640 pixels wide'
    '-v1024' 'show it on an 8514/A screen 1024 pixels wide'
    '-v1280' 'show it on an 8514/A screen 1280 pixels wide'
    '-w' 'do not wait for a key after showing'
    '-z' 'show it n pixels to the right (-z320)'
    '-h' 'help'
    '-?' 'about'
)

# The values a writer's option takes, attached to its letter.
_chromav_values() {
    case $1 in
        j)
            local q
            for ((q = 1; q <= 99; q++)); do
                printf '%s\n' "-j$q" ''
            done
            ;;
        t) printf '%s\n' -t1 'LZW compression (the default)' -t0 'no compression' ;;
    esac
}

# Offers the pairs of option and description ("$@") that begin with the word being completed:
# with descriptions beside them while there is more than one to choose from (bash then lists
# them and inserts only what they share), the bare option once a single one is left.
_chromav_offer() {
    local -a found=() about=()
    while (($# >= 2)); do
        [[ $1 == "$cur"* ]] && found+=("$1") && about+=("$2")
        shift 2
    done
    if ((${#found[@]} == 1)); then
        COMPREPLY=("${found[0]}")
        return
    fi
    local k
    COMPREPLY=()
    for k in "${!found[@]}"; do
        if [[ -n ${about[k]} ]]; then
            COMPREPLY+=("$(printf '%-7s  %s' "${found[k]}" "${about[k]}")")
        else
            COMPREPLY+=("${found[k]}")
        fi
    done
}

_chromav() {
    local cur prev words cword
    _init_completion || return

    # Walk the words before the one completed as chromav reads them: option groups, the
    # numbers their letters take (attached, or -c's from the next word, -j's and -t's from a
    # next word of digits) and the names.
    local i k word letter names=0 formats=''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word != -* ]]; then
            ((names++))
            continue
        fi
        for ((k = 1; k < ${#word}; k++)); do
            letter=${word:k:1}
            case $letter in
                c | j | t)
                    [[ $letter != c ]] && formats+=$letter
                    if [[ ${word:k+1:1} == [0-9] ]]; then
                        while [[ ${word:k+1:1} == [0-9] ]]; do ((k++)); done
                    elif [[ $letter == c || ${words[i + 1]} == [0-9]* ]]; then
                        ((i++))
                        break
                    fi
                    ;;
                v | z) while [[ ${word:k+1:1} == [0-9] ]]; do ((k++)); done ;;
                *) formats+=$letter ;;
            esac
        done
    done
    # The word is the number of a -c, -j or -t standing on its own.
    ((i > cword)) && return

    if [[ $cur == -* ]]; then
        local -a values=()
        case $cur in
            -j | -j[0-9]*) mapfile -t values < <(_chromav_values j) ;;
            -t | -t[0-9]*) mapfile -t values < <(_chromav_values t) ;;
        esac
        _chromav_offer "${_chromav_options[@]}" "${values[@]}"
        return
    fi

    if ((names == 0)); then
        _filedir "@($_chromav_read_extensions)"
    elif ((names == 1)); then
        # The output: the extension of the format that wins, or any a format writes.
        local entry extension=''
        for entry in "${_chromav_formats[@]}"; do
            [[ $formats == *"${entry%%:*}"* ]] && extension=${entry#*:}
        done
        if [[ -z $extension ]]; then
            for entry in "${_chromav_formats[@]}"; do extension+=${extension:+|}${entry#*:}; done
        fi
        _filedir "@($extension)"
    fi
} &&
    complete -F _chromav chromav

# ex: filetype=sh

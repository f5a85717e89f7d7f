#include "MediaHelper/TextEncodings.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <vector>

namespace cobaltmere::app::media {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
struct DetectorClose {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

// What a decode met that the encoding does not allow, and whether it stops there.
struct Faults {
    bool stop = true;
    int count = 0;
};

// Counts each fault; unless told to stop, writes a replacement character for it and goes on.
void onFault(const void* context, UConverterToUnicodeArgs* arguments, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;
    auto* faults = static_cast<Faults*>(const_cast<void*>(context));
    ++faults->count;
    if (faults->stop) return;
    *status = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(arguments, &replacement, 1, 0, status);
}

// `bytes` read in `encoding`, or nothing at the first fault when `strict`; else each fault a
// replacement character. A character the bytes end inside is left out unless `flush`.
std::optional<QString> decode(std::string_view bytes, const char* encoding, bool flush, bool strict) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(encoding, &status));
    if (U_FAILURE(status)) return std::nullopt;
    Faults faults{.stop = strict};
    ucnv_setToUCallBack(converter.get(), onFault, &faults, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // No byte makes more than two code units, nor a fault more than one.
    QString text(static_cast<qsizetype>(bytes.size()) * 2 + 16, Qt::Uninitialized);
    auto* target = reinterpret_cast<UChar*>(text.data());
    const char* source = bytes.data();
    ucnv_toUnicode(converter.get(), &target, target + text.size(), &source, bytes.data() + bytes.size(), nullptr,
                   flush, &status);
    if (U_FAILURE(status) || (strict && faults.count > 0)) return std::nullopt;
    text.truncate(target - reinterpret_cast<UChar*>(text.data()));
    return text;
}

// --- The encodings, in the order a tie between their readings is settled: the most common first.

enum class Width { single, multiple, utf16LE, utf16BE, utf32LE, utf32BE };

struct Encoding {
    const char* name;
    Width width;
    // Its twin among the single-byte sets (ISO and Windows) that charset detection may name
    // instead for the same text.
    const char* twin = nullptr;
    // The script besides Chinese characters a text in it is written with: kana for Japanese,
    // Hangul for Korean.
    UScriptCode companion = USCRIPT_INVALID_CODE;
};

constexpr Encoding kEncodings[] = {
    {"ISO-8859-1", Width::single, "windows-1252"},
    {"windows-1252", Width::single, "ISO-8859-1"},
    {"Shift_JIS", Width::multiple, nullptr, USCRIPT_HIRAGANA},
    {"EUC-JP", Width::multiple, nullptr, USCRIPT_HIRAGANA},
    {"GB18030", Width::multiple},
    {"Big5", Width::multiple},
    {"EUC-KR", Width::multiple, nullptr, USCRIPT_HANGUL},
    {"windows-1251", Width::single},
    {"KOI8-R", Width::single},
    {"ISO-8859-5", Width::single},
    {"windows-1250", Width::single, "ISO-8859-2"},
    {"ISO-8859-2", Width::single, "windows-1250"},
    {"windows-1253", Width::single, "ISO-8859-7"},
    {"ISO-8859-7", Width::single, "windows-1253"},
    {"windows-1254", Width::single, "ISO-8859-9"},
    {"ISO-8859-9", Width::single, "windows-1254"},
    {"windows-1255", Width::single, "ISO-8859-8"},
    {"ISO-8859-8", Width::single, "windows-1255"},
    {"windows-1256", Width::single, "ISO-8859-6"},
    {"ISO-8859-6", Width::single, "windows-1256"},
    {"UTF-16LE", Width::utf16LE},
    {"UTF-16BE", Width::utf16BE},
    {"UTF-32LE", Width::utf32LE},
    {"UTF-32BE", Width::utf32BE},
};

// Whether the NULs of `bytes` fall where UTF-16 or UTF-32 in that byte order puts them: in the
// high byte of each ASCII character's code unit, never in its low one. No other encoding has NULs
// in a text; a code unit too large for Unicode fails the decoding itself.
bool nulsFitUnicode(std::string_view bytes, Width width) {
    const std::size_t unit = width == Width::utf16LE || width == Width::utf16BE ? 2 : 4;
    const bool little = width == Width::utf16LE || width == Width::utf32LE;
    std::size_t fitting = 0;
    std::size_t astray = 0;
    for (std::size_t at = 0; at + unit <= bytes.size(); at += unit) {
        const std::string_view code = bytes.substr(at, unit);
        if ((little ? code[unit - 1] : code[0]) == '\0') ++fitting;
        if ((little ? code[0] : code[unit - 1]) == '\0') ++astray;
    }
    return fitting >= 2 && astray * 4 <= fitting;
}

// --- What the characters of a reading say.

// Ideographs that make most of any Chinese or Japanese text, in simplified and traditional forms
// and as Japan writes them: a text read in its own encoding is mostly these, one read in another
// CJK encoding has them only by chance.
constexpr char kFrequentIdeographs[] =
    "的一是不了在人有我他这个们中来上大为和国地到以说时要就出会可也你对生能而子那得于着下自之年过发后作里用道行所然家"
    "种事成方多经么去法学如都同现当没动面起看定天分还进好小部其些主样理心她本前开但因只从想实日军者意无力它与长把机十民"
    "第公此已工使情明性知全三又关点正业外将两高间由问很最重并物手应战向头文体政美相见被利什二等产或新己制身果加西斯月话"
    "合回特代内信表化老给世位次度门任常先海通教儿原东声提立及比员解水名真论处走义各入几口认条平系气题活尔更别打女变四神"
    "总何电数安少报才结反受目太量再感建务做接必场件计管期市直德资命山金指克许统区保至队形社便空决治展马科司五基眼书非则"
    "听白却界达光放强即像难且权思王象完设式色路记南品住告类求据程北边死张该交规万取拉格望觉术领共确传师观清今切院让识候"
    "带导争运笑飞风步改收根干造言联持组每济车亲极林服快办议往元英士证近失转夫令准布始怎呢存未远叫台单影具罗字爱击流备兵"
    "连调深商算质团集百需价花党华城石级整府离况亚请技际约示复病息究线似官火断精满支视消越器容照须九增研写称企八功吗包片"
    "史委乎查轻易早曾除农找装广显吧阿李标谈吃图念六引历首医局突专费号尽另周较注语仅考落青随选列武红响虽推势参希古众构房"
    "半节土投某案黑维革划敌致陈律足态护七兴派孩验责营星够章音跟志底站严巴例防族供效续施留讲型料终答紧黄绝奇察母京段依批"
    "群项故按河米围江织害斗双境客纪采举杀攻父苏密低朝友诉止细愿千值仍男钱破网热助倒育属坐帝限船脸职速刻乐否刚威毛状率甚"
    "独球般普怕弹校苦创假久错承印晚兰试股拿脑预谁益阳若哪微尼继送急血惊伤素药适波夜省初喜卫源食险待述陆习置居劳财环排福"
    "纳欢雷警获模充负云停木游龙树疑层冷洲冲射略范竟句室异激汉村哈策演简卡罪判担州静退既衣您宗积余痛检差富灵协角占配征修"
    "皮挥胜降阶审沉坚善妈刘读啊超免压银买皇养伊怀执副乱抗犯追帮宣佛岁航优怪香著田铁控税左右份穿艺背阵草脚概恶块顿敢守酒"
    "岛托央户烈洋哥索胡款靠评版宝座释景顾弟登货互付伯慢欧换闻危忙核暗姐介坏讨丽良序升监临亮露永呼味野架域沙掉括舰鱼杂误"
    "湾吉减编楚肯测败屋跑梦散温困剑渐封救贵枪缺楼县尚毫移娘朋画班智亦耳恩短掌恐遗固席松秘谢鲁遇康虑幸均销钟诗藏赶剧票损"
    "忽巨炮旧端探湖录叶春乡附吸予礼港雨呀板庭妇归睛饭额含顺输摇招婚脱补谓督毒油疗旅泽材灭逐莫笔亡鲜词圣择寻厂睡博勒烟授"
    "诺伦岸奥唐卖俄炸载洛健堂旁宫喝借君禁阴园谋宋避抓荣姑孙逃牙束跳顶玉镇雪午练迫爷篇肉嘴馆遍凡础洞卷坦牛宁纸诸训私庄祖"
    "丝翻暴森塔默握戏隐熟骨访弱蒙歌店鬼软典欲萨伙遭盘爸扩盖弄雄稳忘亿刺拥徒姆杨齐赛趣曲刀床迎冰虚玩析窗醒妻透购替塞努休"
    "虎扬途侵刑绿兄迅套贸毕唯谷轮库迹尤竞街促延震弃甲伟麻川申缓潜闪售灯针哲络抵朱埃抱鼓植纯夏忍页杰筑折郑贝尊吴秀混臣雅"
    "振染盛怒舞圆搞狂措姓残秋培迷诚宽宇猛摆梅毁伸摩盟末乃悲拍丁赵尺赞见明天"
    // Their traditional forms.
    "這們來為國個說時會對過發後裡麼沒於還當從動兩長樣現將與點種聲話兒間機給等幾業電門東車體別處總場師書員報馬張難數應親"
    "覺邊風戰許題請愛讓認論義術結聯權該領傳紅決達辦運區轉眾輕語滿寫識極黃臉錢黨雙歷導網專誰讀飛觀爭組視濟離雖編寶談隨盡"
    "劍講殺調團終樂級準見經頭開無實問學進氣關內產萬軍聽變條連遠資隊帶記計設則務際標價質醫覽歲爾島歡聞雲層龍劃敵鬥陳誤響"
    "勢選圍聖壓銀買養鐵藝陣腳惡擊舊蘭試預號費較註僅陰園禮貴頓顧鮮圖謂輸鄉葉藥療傷護藍歐亂靈戲屬戶廣顯劉嗎吳鄭貝縣樓這裏"
    "東華興錄夢畫讚趙麗燈樹橋熱燒灣聲舉勞溫湯線練總雜雞難離顏題類飯館魚鳥黨齊歸際鍵龜"
    // And as Japan writes them, with the words of a note.
    "気円駅様私語読話売食飲週曜僕彼達店町県込払続届伝頼願待楽歩働験済着紙絵写真夕晩晴冬毎了解予約絡確返信遅資宿題結残丈"
    "夫昨々図書館弁当社員会議室電車窓口近所病院薬局郵便局銀行"
    "们";

// The syllables most of a Korean text is written with.
constexpr char kFrequentSyllables[] =
    "이다의는에가을하고지기한서도로사자리들대어으시인수나정있해게구요아전일부라주상만면적보소여할제것동거국스우마과공니개세내"
    "되장원성생관경문학무그신모연조화미등방비위없안중물유년실회러였했데까말운분용및선치발예결반된민본통후진오작식행명초당심영"
    "계간단교산음야저파터트드르며든려련른현득때께날녕씨좋네봐늘람랑씀감합잘뭐디왜래워괜찮너친집밥먹었같좀더많빨천히를은와처럼밖죠군습입겠았함됨님양번째월층호길읍강바섬땅불눈달별봄름겨울또못알싶얘쁘맛걱남녀엄빠형누언금짜";

// Characters of the CJK block U+4E00–U+9FFF, by whether the sets of common ideographs name them
// (the first level of GB 2312, of Big5 and of JIS X 0208) and whether they are among the frequent
// ones above; and the Hangul syllables of KS X 1001, those Korean is written with, and the
// frequent ones among them.
struct CommonCharacters {
    static constexpr char32_t kFirstIdeograph = 0x4E00;
    static constexpr std::size_t kIdeographs = 0x5200;
    static constexpr char32_t kFirstSyllable = 0xAC00;
    static constexpr std::size_t kSyllables = 11172;
    std::bitset<kIdeographs> frequent;
    std::bitset<kIdeographs> standard;
    std::bitset<kSyllables> syllables;
    std::bitset<kSyllables> frequentSyllables;

    CommonCharacters() {
        const QString frequentText = QString::fromUtf8(kFrequentIdeographs);
        for (const QChar character : frequentText) mark(frequent, character.unicode());
        for (const QChar character : QString::fromUtf8(kFrequentSyllables)) {
            const char32_t point = character.unicode();
            if (point >= kFirstSyllable && point < kFirstSyllable + kSyllables) frequentSyllables.set(point - kFirstSyllable);
        }
        // Each set's rows of its first level, decoded pair by pair.
        const auto rows = [this](const char* encoding, int firstLead, int lastLead, bool lowTrails,
                                 int lastTrailOfLastLead, bool hangul) {
            std::string pairs;
            for (int lead = firstLead; lead <= lastLead; ++lead) {
                for (int trail = lowTrails ? 0x40 : 0xA1; trail <= 0xFE; ++trail) {
                    if (trail > 0x7E && trail < 0xA1) continue;
                    if (lead == lastLead && trail > lastTrailOfLastLead) break;
                    pairs += static_cast<char>(lead);
                    pairs += static_cast<char>(trail);
                }
            }
            const std::optional<QString> text = decode(pairs, encoding, true, false);
            if (!text) return;
            for (const QChar character : *text) {
                if (hangul) {
                    const char32_t point = character.unicode();
                    if (point >= kFirstSyllable && point < kFirstSyllable + kSyllables) syllables.set(point - kFirstSyllable);
                } else {
                    mark(standard, character.unicode());
                }
            }
        };
        rows("GB18030", 0xB0, 0xD7, false, 0xF9, false);
        rows("Big5", 0xA4, 0xC6, true, 0x7E, false);
        rows("EUC-JP", 0xB0, 0xCF, false, 0xD3, false);
        rows("EUC-KR", 0xB0, 0xC8, false, 0xFE, true);
        standard |= frequent;
    }

    static void mark(std::bitset<kIdeographs>& set, char32_t point) {
        if (point >= kFirstIdeograph && point < kFirstIdeograph + kIdeographs) set.set(point - kFirstIdeograph);
    }
    static bool has(const std::bitset<kIdeographs>& set, char32_t point) {
        return point >= kFirstIdeograph && point < kFirstIdeograph + kIdeographs && set.test(point - kFirstIdeograph);
    }
};

const CommonCharacters& commonCharacters() {
    static const CommonCharacters characters;
    return characters;
}

bool isSpace(char32_t point) {
    return point == u'\t' || point == u'\n' || point == u'\v' || point == u'\f' || point == u'\r' ||
           u_charType(point) == U_SPACE_SEPARATOR || point == 0x2028 || point == 0x2029;
}

// What no text holds: controls but the spaces, replacement characters (a fault of the reading),
// unassigned code points, non-characters and halves of surrogate pairs.
bool isJunk(char32_t point) {
    if (point == 0xFFFD) return true;
    switch (u_charType(point)) {
    case U_CONTROL_CHAR: return !isSpace(point);
    case U_UNASSIGNED:
    case U_SURROGATE: return true;
    default: return false;
    }
}

// One character of a reading.
struct Character {
    char32_t point = 0;
    UScriptCode script = USCRIPT_COMMON;
    int8_t category = 0;
};

// Scripts written together: Chinese characters with kana, or with Hangul, and Bopomofo.
UScriptCode familyOf(UScriptCode script) {
    switch (script) {
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO: return USCRIPT_HAN;
    default: return script;
    }
}

bool isLetter(int8_t category) { return category >= U_UPPERCASE_LETTER && category <= U_OTHER_LETTER; }
bool isMark(int8_t category) { return category >= U_NON_SPACING_MARK && category <= U_COMBINING_SPACING_MARK; }
bool isSymbol(int8_t category) {
    return (category >= U_DASH_PUNCTUATION && category <= U_OTHER_SYMBOL) ||
           category == U_INITIAL_PUNCTUATION || category == U_FINAL_PUNCTUATION;
}
bool isHalfwidthKatakana(char32_t point) { return point >= 0xFF66 && point <= 0xFF9F; }
// A letter of Chinese, Japanese or Korean, written without spaces between words.
bool isCJK(const Character& character) {
    return familyOf(character.script) == USCRIPT_HAN || isHalfwidthKatakana(character.point);
}
// Marks written inside a word: apostrophes, the middle dot of Catalan, hyphens.
bool joinsWords(char32_t point) {
    return point == 0x2019 || point == 0x02BC || point == 0x00B7 || point == 0x2010 || point == 0x2011;
}
// Signs of Latin-1 and Windows' additions to it that a text uses between words, if at all; found
// between two letters they are bytes of another encoding.
bool isWesternSign(char32_t point) {
    return (point >= 0x00A1 && point <= 0x00BF) || point == 0x00D7 || point == 0x00F7 ||
           (point >= 0x2013 && point <= 0x2122) || point == 0x0192 || point == 0x02C6 || point == 0x02DC;
}
// The punctuation of Chinese, Japanese and Korean: ideographic marks and brackets, full-width signs.
bool isCJKPunctuation(char32_t point) {
    return (point >= 0x3001 && point <= 0x303F) || (point >= 0xFF01 && point <= 0xFF0F) ||
           (point >= 0xFF1A && point <= 0xFF20) || (point >= 0xFF3B && point <= 0xFF40) ||
           (point >= 0xFF5B && point <= 0xFF65);
}
// Windows' signs no one types but that bytes of other encodings give.
bool isRareWesternSign(char32_t point) {
    return point == 0x0192 || point == 0x02C6 || point == 0x02DC || point == 0x2020 || point == 0x2021 ||
           point == 0x2030 || point == 0x2039 || point == 0x203A || point == 0x201A;
}

// How plausible a reading is: the mean, over its characters other than spaces, of what each says
// for it (1 for a letter of the text's script, less for one that is rare, below 0 for a sign of
// the wrong encoding), and how many of them no text holds.
struct Judgement {
    double mean = 0;
    // Letters of each script, kana counted as hiragana.
    std::array<std::size_t, USCRIPT_CODE_LIMIT> letters{};
    std::size_t junk = 0;
    std::size_t counted = 0;
};

Judgement judge(QStringView text) {
    const CommonCharacters& common = commonCharacters();
    std::vector<Character> characters;
    characters.reserve(static_cast<std::size_t>(text.size()));
    std::array<std::size_t, USCRIPT_CODE_LIMIT> letters{};
    Judgement judgement;
    for (qsizetype at = 0; at < text.size();) {
        char32_t point = text[at].unicode();
        if (QChar::isHighSurrogate(point) && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text[at], text[at + 1]);
            at += 2;
        } else {
            ++at;
        }
        UErrorCode status = U_ZERO_ERROR;
        Character character{point, uscript_getScript(point, &status), static_cast<int8_t>(u_charType(point))};
        if (U_FAILURE(status)) character.script = USCRIPT_UNKNOWN;
        if (isLetter(character.category) && character.script >= 0 && character.script < USCRIPT_CODE_LIMIT) {
            ++letters[static_cast<std::size_t>(familyOf(character.script))];
            ++judgement.letters[static_cast<std::size_t>(character.script == USCRIPT_KATAKANA ? USCRIPT_HIRAGANA : character.script)];
        }
        characters.push_back(character);
    }
    // The text's own script: that of most of its letters other than Latin, which any text may
    // quote; Latin when it has no other.
    UScriptCode own = USCRIPT_LATIN;
    std::size_t most = 0;
    for (std::size_t script = 0; script < letters.size(); ++script) {
        if (script != USCRIPT_LATIN && letters[script] > most) {
            most = letters[script];
            own = static_cast<UScriptCode>(script);
        }
    }
    if (letters[USCRIPT_LATIN] > most * 4) own = USCRIPT_LATIN;

    double total = 0;
    // The letters of the word under way: how many, how many of them are Latin-1's own.
    std::size_t wordStart = 0;
    const auto endWord = [&](std::size_t end) {
        std::size_t inWord = 0;
        std::size_t western = 0;
        for (std::size_t index = wordStart; index < end; ++index) {
            if (!isLetter(characters[index].category)) continue;
            ++inWord;
            if (characters[index].point >= 0xC0 && characters[index].point <= 0xFF) ++western;
        }
        // A word of accented letters alone is a word of another script read as Latin-1.
        if (inWord >= 3 && western >= 3 && western * 4 >= inWord * 3) total -= 2.0 * static_cast<double>(western);
    };
    for (std::size_t index = 0; index < characters.size(); ++index) {
        const Character& character = characters[index];
        const char32_t point = character.point;
        const bool letter = isLetter(character.category);
        if (!letter && !isMark(character.category)) {
            endWord(index);
            wordStart = index + 1;
        }
        if (isSpace(point)) continue;
        ++judgement.counted;
        if (isJunk(point)) {
            ++judgement.junk;
            total -= 4;
            continue;
        }
        if (character.category == U_PRIVATE_USE_CHAR) {
            total -= 3;
            continue;
        }
        const Character* before = index > 0 ? &characters[index - 1] : nullptr;
        const Character* after = index + 1 < characters.size() ? &characters[index + 1] : nullptr;
        const bool betweenLetters = before && after && isLetter(before->category) && isLetter(after->category);
        if (!letter) {
            if (point < 0x80) {
                if (character.category == U_DECIMAL_DIGIT_NUMBER) total += 1;
                continue;
            }
            if (isRareWesternSign(point)) total -= 1;
            if (isSymbol(character.category) && betweenLetters && !joinsWords(point) && !isCJK(*before) && !isCJK(*after)) {
                total -= 3;
            } else if (isWesternSign(point) && ((before && isCJK(*before)) || (after && isCJK(*after)))) {
                total -= 3;
            } else if (point >= 0x2500 && point <= 0x259F) {
                // Box drawing, which bytes of CJK text in the wrong one of their encodings give.
                total -= 0.5;
            } else if (isCJKPunctuation(point)) {
                // The punctuation of a Chinese, Japanese or Korean text, and of no other.
                total += familyOf(own) == USCRIPT_HAN ? 1 : -1;
            }
            continue;
        }
        const UScriptCode family = familyOf(character.script);
        double points = 1;
        if (character.script == USCRIPT_HAN) {
            points = CommonCharacters::has(common.frequent, point)   ? 1
                     : CommonCharacters::has(common.standard, point) ? 0.25
                     : point >= 0x4E00 && point <= 0x9FFF           ? -1
                     : point == 0x3005                               ? 1
                                                                     : -2;
        } else if (character.script == USCRIPT_HANGUL) {
            const bool syllable = point >= CommonCharacters::kFirstSyllable &&
                                  point < CommonCharacters::kFirstSyllable + CommonCharacters::kSyllables;
            const std::size_t place = syllable ? point - CommonCharacters::kFirstSyllable : 0;
            points = !syllable                                 ? -2
                     : common.frequentSyllables.test(place)    ? 1
                     : common.syllables.test(place)            ? 0.25
                                                               : -1;
        } else if (isHalfwidthKatakana(point)) {
            // Old phones wrote words in them; one alone among other letters is a byte of another
            // encoding.
            const bool inWord = (before && isHalfwidthKatakana(before->point)) || (after && isHalfwidthKatakana(after->point));
            points = inWord ? 0.5 : -3;
        } else if (character.script == USCRIPT_BOPOMOFO) {
            points = -1;
        } else if (character.script == USCRIPT_LATIN) {
            points = point < 0x80 || (point >= 0xC0 && point <= 0xFF) ? 1 : 0.5;
        } else if (character.script == USCRIPT_CYRILLIC) {
            // Russian's letters; those of the other languages are rarer.
            points = (point >= 0x0410 && point <= 0x044F) || point == 0x0401 || point == 0x0451 ? 1 : 0.5;
        }
        // A letter of a script unrelated to the text's: in a text of one script, a few letters of
        // another are quotes; many, scattered, are bytes of the wrong encoding.
        if (family != USCRIPT_LATIN && family != familyOf(own) && family != USCRIPT_COMMON &&
            family != USCRIPT_INHERITED) {
            points = std::min(points, -2.0);
        }
        if (before && isLetter(before->category)) {
            const UScriptCode previous = familyOf(before->script);
            // Two alphabets within one word.
            if (previous != family && previous != USCRIPT_COMMON && family != USCRIPT_COMMON &&
                previous != USCRIPT_INHERITED && family != USCRIPT_INHERITED && previous != USCRIPT_HAN &&
                family != USCRIPT_HAN) {
                points -= 3;
            }
            // A capital after a small letter within a word, where either is not ASCII.
            if ((point >= 0x80 || before->point >= 0x80) && character.category == U_UPPERCASE_LETTER &&
                before->category == U_LOWERCASE_LETTER) {
                points -= 2;
            }
        }
        total += points;
    }
    endWord(characters.size());
    judgement.mean = judgement.counted == 0 ? 0 : total / static_cast<double>(judgement.counted);
    return judgement;
}

// How sure ICU's charset detection is of each encoding (of 100): it knows the letters each
// language of Europe uses most and the characters Chinese and Japanese do.
std::vector<std::pair<std::string, int>> detectorConfidences(std::string_view bytes) {
    std::vector<std::pair<std::string, int>> confidences;
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return confidences;
    ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || matches == nullptr) return confidences;
    for (int32_t index = 0; index < count; ++index) {
        const int32_t confidence = ucsdet_getConfidence(matches[index], &status);
        const char* name = ucsdet_getName(matches[index], &status);
        if (U_FAILURE(status) || name == nullptr) break;
        confidences.emplace_back(name, confidence);
    }
    return confidences;
}

// A reading of the judged bytes in one encoding.
struct Candidate {
    const Encoding* encoding;
    QString text;
    double plausibility;
};

// Below this a reading is no text in that encoding: a text in its own has letters of its script
// and little else, one in another encoding a share of signs that drags its mean below 0.
constexpr double kPlausible = 0.3;
// Two readings within this of each other are both possible.
constexpr double kAsPlausible = 0.1;
// What a text of Chinese characters alone loses in a Japanese or a Korean encoding.
constexpr double kWithoutCompanion = 0.2;
// What a multi-byte reading gains when every byte of the text is above ASCII.
constexpr double kPairingWeight = 0.3;
// What charset detection's confidence adds, at 100.
constexpr double kDetectionWeight = 0.3;

// A text with fewer such characters is too short to tell: a stray byte in a word is still a word.
constexpr std::size_t kFewestToTell = 16;

}  // namespace

bool holdsNoText(QStringView text) {
    std::size_t counted = 0;
    std::size_t junk = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        char32_t point = text[at].unicode();
        if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text[at], text[at + 1]);
            ++at;
        }
        if (isSpace(point)) continue;
        ++counted;
        if (isJunk(point)) ++junk;
    }
    return junk * 4 >= counted && junk >= kFewestToTell;
}

std::optional<Reading> likeliestReading(std::string_view bytes, bool goesOn) {
    const bool judgedWhole = bytes.size() <= kJudgedBytes;
    const std::string_view judged = bytes.substr(0, kJudgedBytes);
    const bool hasNul = judged.find('\0') != std::string_view::npos;
    const double highShare =
        judged.empty() ? 0
                       : static_cast<double>(std::count_if(judged.begin(), judged.end(),
                                                           [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) /
                             static_cast<double>(judged.size());
    std::vector<std::pair<std::string, int>> confidences;
    std::vector<Candidate> candidates;
    for (const Encoding& encoding : kEncodings) {
        const bool unicode = encoding.width != Width::single && encoding.width != Width::multiple;
        // NULs are UTF-16's or UTF-32's, or no text's; UTF-16 and UTF-32 without them are too
        // rare to be guessed.
        if (unicode != hasNul || (unicode && !nulsFitUnicode(judged, encoding.width))) continue;
        std::optional<QString> text = decode(judged, encoding.name, judgedWhole && !goesOn, true);
        if (!text || text->contains(QChar(u'\0'))) continue;
        const Judgement judgement = judge(*text);
        if (judgement.counted == 0 || judgement.junk * 4 >= judgement.counted) continue;
        double plausibility = judgement.mean;
        // Japanese without kana, Korean without Hangul: Chinese in the wrong one of their encodings.
        if (encoding.companion != USCRIPT_INVALID_CODE && judgement.letters[USCRIPT_HAN] > 0 &&
            judgement.letters[static_cast<std::size_t>(encoding.companion)] == 0) {
            plausibility -= kWithoutCompanion;
        }
        if (encoding.width == Width::multiple) {
            // Bytes above ASCII that all pair up as the encoding's characters are a sign of it
            // that no single-byte reading has.
            plausibility += kPairingWeight * highShare;
        } else if (encoding.width == Width::single) {
            if (confidences.empty()) confidences = detectorConfidences(judged);
            for (const auto& [name, confidence] : confidences) {
                if (name == encoding.name || (encoding.twin && name == encoding.twin)) {
                    plausibility += kDetectionWeight * confidence / 100.0;
                    break;
                }
            }
        }
        if (plausibility < kPlausible) continue;
        // Two encodings that read the same text are one reading, named as the first.
        const bool same = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const Candidate& other) { return other.text == *text; });
        if (!same) candidates.push_back({&encoding, std::move(*text), plausibility});
    }
    // Likeliest first; on a tie, the more common encoding.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& left, const Candidate& right) { return left.plausibility > right.plausibility; });
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const Candidate& chosen = candidates[index];
        std::optional<QString> text = judgedWhole ? std::optional<QString>(chosen.text)
                                                  : decode(bytes, chosen.encoding->name, !goesOn, true);
        // A fault past the judged start is a damaged text of this encoding, unless another
        // reading as likely holds the whole of it.
        if (!text && index + 1 < candidates.size() &&
            candidates[index + 1].plausibility >= chosen.plausibility - kAsPlausible) {
            continue;
        }
        if (!text) text = decode(bytes, chosen.encoding->name, !goesOn, false);
        if (!text) continue;
        Reading reading{chosen.encoding->name, std::move(*text), {}};
        for (std::size_t other = index + 1; other < candidates.size(); ++other) {
            if (candidates[other].plausibility >= chosen.plausibility - kAsPlausible &&
                candidates[other].encoding->width == Width::multiple && chosen.encoding->width == Width::multiple) {
                reading.otherEncoding = candidates[other].encoding->name;
                break;
            }
        }
        return reading;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::app::media

// The generator's hand-written tables. The style sentences are composed at build time from
// tools/sentence_banks (see styles.ts).
import type { SubjectOption } from "./types";

export const CATS: [string, string][] = [
  ["impression", "⭐ Impression"],
  ["participation", "🙋 Participation"],
  ["attitude", "😊 Attitude"],
  ["vocabulary", "📚 Vocabulary"],
  ["effort", "💪 Effort"],
  ["speaking", "🗣️ Speaking"],
  ["reading", "📖 Reading"],
  ["conclusion", "🌟 Conclusion"],
];

export const LEVELS: [string, string][] = [
  ["fantastic", "Fantastic"],
  ["awesome", "Awesome"],
  ["great", "Great"],
  ["working", "Working Hard"],
];

export const SKILLS: [string, string, string, string][] = [
  ["native", "Native speaker", "a native English speaker", "{n}是一名以英语为母语的学生，表现很好。"],
  ["advanced", "Advanced", "", "{n}作为一名高级英语学习者，表现很好。"],
  ["intermediate", "Intermediate", "", "{n}作为一名中级英语学习者，表现很好。"],
  ["novice", "Novice", "", "{n}作为一名入门级英语学习者，表现很好。"],
  ["beginner", "Beginner", "", "{n}作为一名初级英语学习者，表现很好。"],
];

export const TERM_WORDS: Record<string, Record<string, string>> = {
  Term: { ja: "学期", ko: "학기", vi: "học kỳ", fil: "termino" },
  Semester: { ja: "学期", ko: "학기", vi: "học kỳ", fil: "semestre" },
  Course: { ja: "コース", ko: "과정", vi: "khóa học", fil: "kurso" },
  Year: { ja: "年", ko: "해", vi: "năm", fil: "taon" },
  Class: { ja: "クラス", ko: "수업", vi: "lớp học", fil: "klase" },
};

const o = (en: string, zh: string): SubjectOption => ({ en, zh });

export const SUBJECT_LINES: Record<string, Record<string, SubjectOption[]>> = {
  Math: {
    fantastic: [
      o("In Math, [Name] solves problems with remarkable speed and accuracy.", "在数学课上，[Name]解题又快又准，令人印象深刻。"),
      o("In Math, [Name] explains [his/her] reasoning clearly and enjoys a real challenge.", "在数学课上，[Name]能清楚地解释自己的思路，并且乐于接受挑战。"),
    ],
    awesome: [
      o("In Math, [Name] works carefully and checks [his/her] answers.", "在数学课上，[Name]做题认真，并会检查自己的答案。"),
      o("In Math, [Name] understands new ideas quickly and applies them well.", "在数学课上，[Name]能很快理解新知识并灵活运用。"),
    ],
    great: [
      o("In Math, [Name] is making steady progress with new skills.", "在数学课上，[Name]在新技能的学习上稳步进步。"),
      o("In Math, [Name] follows each step and completes [his/her] work well.", "在数学课上，[Name]能跟上每个步骤，并很好地完成练习。"),
    ],
    working: [
      o("In Math, [Name] is working hard to build confidence with numbers.", "在数学课上，[Name]正在努力增强对数字的信心。"),
      o("In Math, [Name] is learning to take [his/her] time and check each step.", "在数学课上，[Name]正在学习放慢速度，仔细检查每一步。"),
    ],
  },
  English: {
    fantastic: [
      o("In English, [Name] reads widely and writes with flair.", "在英语课上，[Name]阅读广泛，写作富有文采。"),
      o("In English, [Name] uses rich vocabulary in both speaking and writing.", "在英语课上，[Name]在口语和写作中都能运用丰富的词汇。"),
    ],
    awesome: [
      o("In English, [Name] writes clear sentences and reads with good understanding.", "在英语课上，[Name]写的句子清楚，阅读理解也很好。"),
      o("In English, [Name] joins discussions and shares thoughtful ideas.", "在英语课上，[Name]积极参与讨论，分享有见地的想法。"),
    ],
    great: [
      o("In English, [Name] is growing steadily as a reader and writer.", "在英语课上，[Name]的阅读和写作能力在稳步提高。"),
      o("In English, [Name] completes [his/her] tasks and tries new words.", "在英语课上，[Name]能完成任务，并尝试使用新单词。"),
    ],
    working: [
      o("In English, [Name] is working hard to build reading and writing skills.", "在英语课上，[Name]正在努力提高阅读和写作能力。"),
      o("In English, [Name] is gaining confidence one sentence at a time.", "在英语课上，[Name]正一句一句地建立起自信。"),
    ],
  },
  Science: {
    fantastic: [
      o("In Science, [Name] asks excellent questions and loves to investigate.", "在科学课上，[Name]善于提出好问题，非常热爱探究。"),
      o("In Science, [Name] explains experiments clearly and thinks like a scientist.", "在科学课上，[Name]能清楚地讲解实验，像科学家一样思考。"),
    ],
    awesome: [
      o("In Science, [Name] takes part in experiments with curiosity and care.", "在科学课上，[Name]带着好奇心认真参与实验。"),
      o("In Science, [Name] records observations carefully and draws sensible conclusions.", "在科学课上，[Name]仔细记录观察结果，并得出合理的结论。"),
    ],
    great: [
      o("In Science, [Name] is building a good understanding of key ideas.", "在科学课上，[Name]对重要概念的理解越来越好。"),
      o("In Science, [Name] follows instructions well during practical work.", "在科学课的实践活动中，[Name]能很好地按照要求操作。"),
    ],
    working: [
      o("In Science, [Name] is working hard to understand new topics.", "在科学课上，[Name]正在努力理解新的知识。"),
      o("In Science, [Name] is learning to describe what [he/she] observes.", "在科学课上，[Name]正在学习描述自己观察到的现象。"),
    ],
  },
  Geography: {
    fantastic: [
      o("In Geography, [Name] shows an impressive knowledge of places and people.", "在地理课上，[Name]对各地的地理和人文有着丰富的了解。"),
      o("In Geography, [Name] reads maps with confidence and links ideas with ease.", "在地理课上，[Name]看地图很有把握，并能轻松地把知识联系起来。"),
    ],
    awesome: [
      o("In Geography, [Name] shows real interest in the world around [him/her].", "在地理课上，[Name]对周围的世界表现出浓厚的兴趣。"),
      o("In Geography, [Name] uses maps and charts well to find information.", "在地理课上，[Name]能很好地利用地图和图表查找信息。"),
    ],
    great: [
      o("In Geography, [Name] is learning about different places with interest.", "在地理课上，[Name]饶有兴趣地了解不同的地方。"),
      o("In Geography, [Name] completes [his/her] map work neatly.", "在地理课上，[Name]能整洁地完成地图练习。"),
    ],
    working: [
      o("In Geography, [Name] is working hard to build map-reading skills.", "在地理课上，[Name]正在努力提高看地图的能力。"),
      o("In Geography, [Name] is getting to know new places step by step.", "在地理课上，[Name]正一步步认识新的地方。"),
    ],
  },
  "P.E.": {
    fantastic: [
      o("In P.E., [Name] shows excellent skill, energy and sportsmanship.", "在体育课上，[Name]展现出出色的技能、活力和体育精神。"),
      o("In P.E., [Name] is a natural team player who encourages others.", "在体育课上，[Name]是天生的团队合作者，总会鼓励别人。"),
    ],
    awesome: [
      o("In P.E., [Name] joins every activity with enthusiasm.", "在体育课上，[Name]热情地参与每一项活动。"),
      o("In P.E., [Name] plays fairly and works well with [his/her] team.", "在体育课上，[Name]公平竞赛，与队友配合得很好。"),
    ],
    great: [
      o("In P.E., [Name] takes part with a positive attitude.", "在体育课上，[Name]以积极的态度参与活动。"),
      o("In P.E., [Name] is improving [his/her] skills steadily.", "在体育课上，[Name]的运动技能在稳步提高。"),
    ],
    working: [
      o("In P.E., [Name] is working hard to build skills and confidence.", "在体育课上，[Name]正在努力培养技能和自信。"),
      o("In P.E., [Name] keeps trying and is growing in confidence.", "在体育课上，[Name]坚持尝试，越来越有自信。"),
    ],
  },
  Chinese: {
    fantastic: [
      o("In Chinese, [Name] reads and writes characters with impressive accuracy.", "在语文课上，[Name]读写汉字都非常准确，令人印象深刻。"),
      o("In Chinese, [Name] expresses ideas fluently and with great care.", "在语文课上，[Name]表达流畅，用词讲究。"),
    ],
    awesome: [
      o("In Chinese, [Name] writes neatly and reads aloud with confidence.", "在语文课上，[Name]书写工整，朗读自信。"),
      o("In Chinese, [Name] learns new characters quickly and uses them well.", "在语文课上，[Name]学新字很快，并能正确运用。"),
    ],
    great: [
      o("In Chinese, [Name] is making good progress with reading and writing.", "在语文课上，[Name]在阅读和写作方面进步不错。"),
      o("In Chinese, [Name] completes [his/her] practice carefully.", "在语文课上，[Name]能认真完成练习。"),
    ],
    working: [
      o("In Chinese, [Name] is working hard to remember new characters.", "在语文课上，[Name]正在努力记住新学的汉字。"),
      o("In Chinese, [Name] is building confidence in reading aloud.", "在语文课上，[Name]正在逐步建立朗读的自信。"),
    ],
  },
  History: {
    fantastic: [
      o("In History, [Name] shows a deep interest in the past and asks insightful questions.", "在历史课上，[Name]对历史兴趣浓厚，常提出很有见地的问题。"),
      o("In History, [Name] connects events and explains causes with great clarity.", "在历史课上，[Name]能把事件联系起来，并把原因讲得清清楚楚。"),
    ],
    awesome: [
      o("In History, [Name] remembers key events and shares them with interest.", "在历史课上，[Name]记得重要的历史事件，并乐于分享。"),
      o("In History, [Name] uses sources well to support [his/her] answers.", "在历史课上，[Name]能很好地用史料支持自己的回答。"),
    ],
    great: [
      o("In History, [Name] is building a good understanding of key events.", "在历史课上，[Name]对重要历史事件的理解越来越好。"),
      o("In History, [Name] listens well and completes [his/her] tasks.", "在历史课上，[Name]认真听讲，并能完成任务。"),
    ],
    working: [
      o("In History, [Name] is working hard to remember important dates and events.", "在历史课上，[Name]正在努力记住重要的年代和事件。"),
      o("In History, [Name] is learning to explain why events happened.", "在历史课上，[Name]正在学习解释事件发生的原因。"),
    ],
  },
};

export const PARENT: Record<string, Record<string, string>> = {
  ja: {
    impression: "[Name]さんはいつも明るく、クラスに良い雰囲気をもたらしています。",
    participation: "[Name]さんは授業に積極的に参加し、進んで発言しています。",
    attitude: "[Name]さんは前向きな態度で学習に取り組んでいます。",
    vocabulary: "[Name]さんは新しい単語を着実に覚え、使えるようになっています。",
    effort: "[Name]さんはよく努力し、課題を丁寧に仕上げています。",
    speaking: "[Name]さんは英語で話すことに自信をつけてきています。",
    reading: "[Name]さんは読む力を順調に伸ばしています。",
    conclusion: "この[term]、[Name]さんはよく頑張りました。これからの成長も楽しみにしています。",
  },
  ko: {
    impression: "[Name]은(는) 늘 밝은 모습으로 수업 분위기를 즐겁게 만듭니다.",
    participation: "[Name]은(는) 수업에 적극적으로 참여하며 자신 있게 발표합니다.",
    attitude: "[Name]은(는) 긍정적인 태도로 학습에 임합니다.",
    vocabulary: "[Name]은(는) 새로운 단어를 꾸준히 익히고 활용하고 있습니다.",
    effort: "[Name]은(는) 열심히 노력하며 과제를 꼼꼼하게 완성합니다.",
    speaking: "[Name]은(는) 영어로 말하는 데 점점 자신감이 생기고 있습니다.",
    reading: "[Name]은(는) 읽기 실력이 꾸준히 향상되고 있습니다.",
    conclusion: "이번 [term] 동안 [Name]은(는) 정말 열심히 했습니다. 앞으로의 성장이 기대됩니다.",
  },
  vi: {
    impression: "[Name] luôn vui vẻ và mang lại không khí tích cực cho lớp học.",
    participation: "[Name] tích cực tham gia các hoạt động và mạnh dạn phát biểu.",
    attitude: "[Name] có thái độ học tập tích cực.",
    vocabulary: "[Name] đang học thêm nhiều từ mới và biết cách sử dụng chúng.",
    effort: "[Name] rất chăm chỉ và hoàn thành bài tập cẩn thận.",
    speaking: "[Name] ngày càng tự tin hơn khi nói tiếng Anh.",
    reading: "Kỹ năng đọc của [Name] đang tiến bộ đều đặn.",
    conclusion: "Trong [term] này, [Name] đã rất cố gắng. Chúng tôi mong chờ sự tiến bộ tiếp theo của em.",
  },
  fil: {
    impression: "Si [Name] ay laging masigla at nagdadala ng magandang samahan sa klase.",
    participation: "Aktibong nakikilahok si [Name] sa klase at masigasig na sumasagot.",
    attitude: "May positibong pananaw si [Name] sa pag-aaral.",
    vocabulary: "Patuloy na natututo si [Name] ng mga bagong salita at nagagamit niya ang mga ito.",
    effort: "Masipag si [Name] at maingat niyang tinatapos ang kanyang mga gawain.",
    speaking: "Lalong nagiging kumpiyansa si [Name] sa pagsasalita ng Ingles.",
    reading: "Patuloy na umuunlad ang kakayahan ni [Name] sa pagbasa.",
    conclusion: "Ngayong [term], talagang nagsikap si [Name]. Inaasahan namin ang patuloy niyang pag-unlad.",
  },
};

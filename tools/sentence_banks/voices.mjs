// The five styles' voices: each wraps a core ("{c}", without its full stop) in a frame of its
// own, in English and Chinese. The conclusion has frames of its own that lead into the core, since
// its cores may already end in a clause. No frame text repeats across styles, so the same core
// never reads the same in two styles.

export const VOICES = [
  {
    id: "communication",
    name: "Communication Confidence",
    frames: [
      ["{c}.", "{c}。"],
      ["In our conversations, it is clear that {c}.", "从课堂交流中可以看出，{c}。"],
      ["{c}, and it shows in every conversation.", "{c}，这一点在每次交流中都能体现出来。"],
      ["You can hear it in class: {c}.", "在课堂上就能感受到：{c}。"],
      ["{c}, which helps [him/her] speak up with more confidence.", "{c}，这帮助[Name]更自信地表达自己。"],
      ["It is easy to see that {c}.", "很容易看出，{c}。"],
    ],
    closing: [
      ["Overall, {c}.", "总的来说，{c}。"],
      ["All in all, {c}.", "总而言之，{c}。"],
      ["To sum up, {c}.", "总结一下，{c}。"],
      ["Looking at the whole picture, {c}.", "从整体来看，{c}。"],
    ],
  },
  {
    id: "growth",
    name: "Growth, Classroom & Community",
    frames: [
      ["As a valued member of our class, {c}.", "作为班集体中重要的一员，{c}。"],
      ["{c}, and this growth is clear to see.", "{c}，成长有目共睹。"],
      ["We can see real growth: {c}.", "我们看到了真正的成长：{c}。"],
      ["{c}, which helps our whole class grow together.", "{c}，这也帮助全班一起成长。"],
      ["Week by week, we have seen that {c}.", "这段时间以来，我们看到{c}。"],
      ["{c}, and our class community is better for it.", "{c}，我们的班集体也因此变得更好。"],
    ],
    closing: [
      ["Looking back, {c}.", "回顾这段时间，{c}。"],
      ["Overall, we have watched with pride as {c}.", "总的来说，我们自豪地看到，{c}。"],
      ["Taking everything together, {c}.", "综合来看，{c}。"],
      ["Reflecting on [his/her] growth, {c}.", "回顾这一阶段的成长，{c}。"],
    ],
  },
  {
    id: "independent",
    name: "Independent Learning",
    frames: [
      ["{c}, showing real ownership of [his/her] learning.", "{c}，展现出对自己学习的主人翁意识。"],
      ["As an independent learner, {c}.", "作为一名能够自主学习的学生，{c}。"],
      ["{c}, and [his/her] independence keeps growing.", "{c}，自主能力也在不断增强。"],
      ["With growing independence, {c}.", "随着自主性的增强，{c}。"],
      ["{c}, which is the mark of a confident, independent learner.", "{c}，这是自信、独立的学习者的表现。"],
      ["{c}, and [his/her] self-reliance shows.", "{c}，表现出良好的自主性。"],
    ],
    closing: [
      ["Overall, as an independent learner, {c}.", "总的来说，作为一名自主学习者，{c}。"],
      ["All things considered, {c}.", "综合各方面来看，{c}。"],
      ["To conclude, {c}.", "最后，{c}。"],
      ["Overall, by taking charge of [his/her] learning, {c}.", "总的来说，通过主动掌控自己的学习，{c}。"],
    ],
  },
  {
    id: "professional",
    name: "Professional Academic",
    frames: [
      ["It is noted that {c}.", "值得注意的是，{c}。"],
      ["It is evident that {c}.", "显而易见，{c}。"],
      ["Classroom observation indicates that {c}.", "课堂观察表明，{c}。"],
      ["{c}, which is commendable.", "{c}，这一点值得肯定。"],
      ["{c}, as reflected in [his/her] classwork.", "{c}，这在课堂作业中有所体现。"],
      ["Evidence from lessons shows that {c}.", "课堂表现显示，{c}。"],
    ],
    closing: [
      ["In conclusion, it is noted that {c}.", "综上所述，{c}。"],
      ["In summary, {c}.", "概括而言，{c}。"],
      ["In conclusion, {c}.", "总之，{c}。"],
      ["To summarise, the evidence shows that {c}.", "总结而言，各方面的表现说明，{c}。"],
    ],
  },
  {
    id: "warm",
    name: "Warm Encouraging",
    frames: [
      ["We are happy that {c}.", "我们很高兴看到{c}。"],
      ["It is lovely to see that {c}.", "看到{c}，真让人欣慰。"],
      ["{c}, which is wonderful to see.", "{c}，这真让人高兴。"],
      ["We are delighted that {c}.", "让我们特别开心的是，{c}。"],
      ["{c}, and we are so proud!", "{c}，我们为此感到非常骄傲！"],
      ["It is a real pleasure to see that {c}.", "很开心看到{c}。"],
    ],
    closing: [
      ["Overall, we are happy that {c}.", "总的来说，我们很高兴，{c}。"],
      ["All in all, we are so proud that {c}.", "总而言之，让我们骄傲的是，{c}。"],
      ["Overall, we are delighted that {c}.", "总的来说，我们非常欣喜地看到，{c}。"],
      ["Looking back with a smile, {c}.", "回首这段时光，我们欣慰地看到，{c}。"],
    ],
  },
];

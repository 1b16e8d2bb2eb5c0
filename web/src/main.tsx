import ReactDOM from 'react-dom/client';
import App from './App';
// The library's pre-rendered styles first: the page's own rules win over them, as they did
// over the styles the library used to insert at the top of the head.
import 'virtual:antd-styles.css';
import './styles.css';

// No StrictMode: its doubled effects would run the start-up checks and the first connection
// attempt twice during development.
ReactDOM.createRoot(document.getElementById('root') as HTMLElement).render(<App />);
